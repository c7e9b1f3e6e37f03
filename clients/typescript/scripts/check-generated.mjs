// Fails when src/schema.ts is not what openapi-typescript generates from api/openapi.yaml now:
// after a change to the description, run `npm run generate` and commit the result.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const dir = mkdtempSync(join(tmpdir(), "pliv-client-types-"));
try {
  const fresh = join(dir, "schema.ts");
  execFileSync(process.execPath, ["node_modules/openapi-typescript/bin/cli.js", "../../api/openapi.yaml", "--output", fresh],
               { stdio: ["ignore", "ignore", "inherit"] });
  if (readFileSync(fresh, "utf8") !== readFileSync("src/schema.ts", "utf8")) {
    console.error("src/schema.ts differs from the types generated from api/openapi.yaml; run `npm run generate`");
    process.exit(1);
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}
