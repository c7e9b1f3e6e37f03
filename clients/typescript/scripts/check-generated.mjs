// Fails when a committed generated file is stale: src/schema.ts must be what openapi-typescript
// makes of api/openapi.yaml now (after a change to the description, `npm run generate`), and
// dist/ what tsc makes of src/ (after a change to src/, `npm run build`). dist/ is committed so
// that `npm install` of this folder, or of its `npm pack` tarball, needs no build step.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const dir = mkdtempSync(join(tmpdir(), "pliv-client-types-"));
const stale = [];
try {
  const fresh = join(dir, "schema.ts");
  execFileSync(process.execPath, ["node_modules/openapi-typescript/bin/cli.js", "../../api/openapi.yaml", "--output", fresh],
               { stdio: ["ignore", "ignore", "inherit"] });
  if (readFileSync(fresh, "utf8") !== readFileSync("src/schema.ts", "utf8"))
    stale.push("src/schema.ts differs from the types generated from api/openapi.yaml; run `npm run generate`");

  const built = join(dir, "dist");
  execFileSync(process.execPath, ["node_modules/typescript/bin/tsc", "-p", "tsconfig.json", "--outDir", built],
               { stdio: ["ignore", "inherit", "inherit"] });
  const names = (d) => readdirSync(d).filter((n) => n.endsWith(".js") || n.endsWith(".d.ts")).sort();
  const want = names(built);
  const have = names("dist");
  if (JSON.stringify(want) !== JSON.stringify(have) ||
      want.some((n) => readFileSync(join(built, n), "utf8") !== readFileSync(join("dist", n), "utf8")))
    stale.push("dist/ differs from what tsc builds from src/; run `npm run build`");
} finally {
  rmSync(dir, { recursive: true, force: true });
}
for (const line of stale) console.error(line);
process.exit(stale.length > 0 ? 1 : 0);
