// Tree archives through the client, against the built helper binary.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, readlinkSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { HelperClient, HelperError, discover } from "../dist/index.js";
import { startHelper, token } from "./helper.mjs";

let helper, client, dir;

before(async () => {
  helper = await startHelper();
  dir = helper.dir;
  client = new HelperClient({ ...(await discover(helper.runFile)), token });
});

after(() => helper?.stop());

const isError = (status, code) => (err) => err instanceof HelperError && err.status === status && err.code === code;

// Reads a web stream whole.
async function bytesOf(stream) {
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  return Buffer.concat(chunks);
}

test("downloadTree gives what tar reads; uploadTree writes it back, from bytes or a stream, over TCP or the socket", async () => {
  const tree = join(dir, "tree");
  mkdirSync(join(tree, "src/empty"), { recursive: true });
  mkdirSync(join(tree, "node_modules/x"), { recursive: true });
  writeFileSync(join(tree, "src/main.c"), "int main(void) { return 0; }\n");
  writeFileSync(join(tree, "src/bytes.bin"), randomBytes(70000));
  writeFileSync(join(tree, "node_modules/x/index.js"), "");
  symlinkSync("src/main.c", join(tree, "link"));

  const archive = await bytesOf(await client.downloadTree(tree, { exclude: ["node_modules"] }));
  const names = execFileSync("tar", ["-t"], { input: archive, encoding: "utf8" }).split("\n").filter(Boolean).map((n) => n.replace(/\/$/, ""));
  assert.deepEqual(names.sort(), ["link", "src", "src/bytes.bin", "src/empty", "src/main.c"]);
  await assert.rejects(client.downloadTree(join(dir, "no-such-tree")), isError(404, "not_found"));

  const sock = await startHelper({ socket: true });
  try {
    const overSocket = new HelperClient({ ...(await discover(sock.runFile)), token });
    const sources = [
      ["bytes over TCP", client, () => archive],
      ["a stream over TCP", client, () => new Blob([archive]).stream()],
      ["a stream over the socket", overSocket, () => new Blob([archive]).stream()],
      ["an async iterable over the socket", overSocket, () => (async function* () { yield archive.subarray(0, 1000); yield archive.subarray(1000); })()],
    ];
    for (const [name, via, source] of sources) {
      const copy = join(dir, `copy ${name}`);
      assert.deepEqual(await via.uploadTree(copy, source()), { files: 2, directories: 2, links: 1, skipped: 0, bytes: 70000 + 29 }, name);
      assert.deepEqual(readFileSync(join(copy, "src/bytes.bin")), readFileSync(join(tree, "src/bytes.bin")), name);
      assert.equal(readlinkSync(join(copy, "link")), "src/main.c", name);
      assert.equal(existsSync(join(copy, "node_modules")), false, name);
    }
  } finally {
    await sock.stop();
  }
  await assert.rejects(client.uploadTree(join(dir, "bad"), Buffer.from("not a tar archive".repeat(40))), isError(400, "bad_archive"));
  assert.equal(existsSync(join(dir, "bad")), false, "a refused archive writes nothing");
});
