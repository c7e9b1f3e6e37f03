// Forgetting tasks, file details and English messages through the client.
import assert from "node:assert/strict";
import { mkdirSync, symlinkSync, writeFileSync } from "node:fs";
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

test("forgetTask frees an ended task's id; a running one and another command under a kept id are refused", async () => {
  await client.startTask({ id: "t", command: "sleep 30" });
  await assert.rejects(client.forgetTask("t"), isError(409, "still_running"));
  await assert.rejects(client.startTask({ id: "t", command: "true" }), isError(409, "task_exists"));
  await client.cancelTask("t");
  for await (const _ of client.streamTaskOutput("t"));
  assert.deepEqual(await client.forgetTask("t"), { ok: true });
  await assert.rejects(client.getTask("t"), isError(404, "not_found"));
  assert.equal((await client.startTask({ id: "t", command: "true" })).created, true);
  await assert.rejects(client.forgetTask("none"), isError(404, "not_found"));
});

test("details on listDirectory and statPaths", async () => {
  const d = join(dir, "details");
  mkdirSync(d);
  writeFileSync(join(d, "f"), "x", { mode: 0o640 });
  symlinkSync("f", join(d, "l"));
  const listed = await client.listDirectory({ path: d, details: true });
  assert.deepEqual(listed.entries.map((e) => [e.name, e.type]), [["f", "file"], ["l", "symlink"]]);
  assert.equal(listed.entries[0].mode, 0o640);
  assert.deepEqual([listed.entries[1].target, listed.entries[1].targetDirectory], ["f", false]);
  const [item] = (await client.statPaths([join(d, "l")], { details: true })).items;
  assert.deepEqual([item.type, item.target, typeof item.mtimeNs], ["symlink", "f", "number"]);
  const [plain] = (await client.statPaths([join(d, "l")])).items;
  assert.equal(plain.type, undefined, "without details, as before");
});

test("language: the helper's messages in English, the codes the same", async () => {
  const english = new HelperClient({ baseUrl: client.baseUrl, token, language: "en" });
  const err = await english.getTask("none").catch((e) => e);
  assert.ok(isError(404, "not_found")(err));
  assert.match(err.message, /^[\x20-\x7e]+$/, `an English message: ${err.message}`);
  const chinese = await client.getTask("none").catch((e) => e);
  assert.ok(isError(404, "not_found")(chinese));
  assert.notEqual(chinese.message, err.message);
});
