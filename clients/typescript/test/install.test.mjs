// The package installs the obvious ways with nothing else to do: `npm install` of this folder
// and of the tarball `npm pack` makes, into a fresh project, offline; the installed client is
// then imported by its name and says hello to the real binary.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, test } from "node:test";

import { startHelper, token } from "./helper.mjs";

const folder = resolve(import.meta.dirname, "..");
const scratch = mkdtempSync(join(tmpdir(), "pliv-client-install-"));
let helper;

before(async () => {
  helper = await startHelper();
});

after(async () => {
  await helper?.stop();
  rmSync(scratch, { recursive: true, force: true });
});

const npm = (args, cwd) =>
  execFileSync("npm", [...args, "--offline", "--no-audit", "--no-fund", "--loglevel=error"], { cwd, encoding: "utf8" });

const sources = [
  ["the folder", () => folder],
  ["the npm pack tarball", () => {
    const packed = join(scratch, "packed");
    execFileSync("mkdir", ["-p", packed]);
    npm(["pack", "--pack-destination", packed], folder);
    const [tarball] = readdirSync(packed).filter((n) => n.endsWith(".tgz"));
    return join(packed, tarball);
  }],
];

for (const [name, source] of sources) {
  test(`npm install of ${name}, then import and hello`, async () => {
    const project = join(scratch, name.replace(/\W+/g, "-"));
    execFileSync("mkdir", ["-p", project]);
    writeFileSync(join(project, "package.json"), JSON.stringify({ name: "scratch", version: "1.0.0", private: true, type: "module" }));
    npm(["install", source()], project);
    writeFileSync(join(project, "hello.mjs"), `
      import { HelperClient, discover } from "@pliv/helper-client";
      const client = new HelperClient({ ...(await discover(process.argv[2])), token: process.argv[3] });
      console.log(JSON.stringify(await client.hello()));
    `);
    const hello = JSON.parse(execFileSync(process.execPath, ["hello.mjs", helper.runFile, token], { cwd: project, encoding: "utf8" }));
    assert.equal(hello.protocol, 2);
    assert.match(hello.helperVersion, /^\d+\.\d+\.\d+$/);
  });
}
