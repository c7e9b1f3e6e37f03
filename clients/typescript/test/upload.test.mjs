// Resumable uploads through the client, against the built helper binary.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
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
const sha256 = (data) => createHash("sha256").update(data).digest("hex");

// A fetch that sends only the first half of the body of the first part request at an offset
// past 0 and then drops the connection, as a network failure mid-part would. `parts` collects
// the offsets of all part requests.
function droppingFetch(parts) {
  let dropped = false;
  return async (url, init) => {
    const u = new URL(url);
    const isPart = init.method === "POST" && /^\/v1\/fs\/upload\/[^/]+$/.test(u.pathname);
    if (isPart) parts.push(Number(u.searchParams.get("offset")));
    if (!isPart || dropped || parts.at(-1) === 0) return fetch(url, init);
    dropped = true;
    const body = Buffer.from(init.body);
    // The head and the first half of the body, then the connection ends mid-body.
    const head = `POST ${u.pathname}${u.search} HTTP/1.1\r\nHost: ${u.host}\r\n` +
      Object.entries(init.headers).map(([k, v]) => `${k}: ${v}\r\n`).join("") +
      `Content-Length: ${body.length}\r\n\r\n`;
    await new Promise((resolve, reject) => {
      const socket = connect(Number(u.port), u.hostname, () => socket.end(Buffer.concat([Buffer.from(head), body.subarray(0, body.length / 2)])));
      socket.on("error", reject);
      socket.on("close", resolve);
      socket.resume();
    });
    throw new TypeError("terminated");
  };
}

test("uploadFile: parts, a dropped part resumed from where the helper stands, the commit", async () => {
  const data = randomBytes(3 * 1024 * 1024 + 123);
  const path = join(dir, "up/big.bin");
  const parts = [];
  const dropping = new HelperClient({ baseUrl: client.baseUrl, token, fetch: droppingFetch(parts) });
  let id;
  // A stream source in uneven chunks: the parts are cut from it as it comes.
  async function* chunks() {
    for (let at = 0; at < data.length; at += 300000) yield data.subarray(at, at + 300000);
  }
  const result = await dropping.uploadFile(path, chunks(), {
    parents: true,
    size: data.length,
    sha256: sha256(data),
    partSize: 1 << 20,
    onUpload: (upload) => {
      id = upload;
      assert.equal(existsSync(path), false, "the target is untouched before the commit");
    },
  });
  assert.deepEqual(result, { path, size: data.length, sha256: sha256(data) });
  assert.deepEqual(readFileSync(path), data);
  const mib = 1 << 20;
  assert.deepEqual(parts.slice(0, 2), [0, mib]);
  assert.equal(parts.length, 5, `parts at ${parts}`);
  assert.ok(parts[2] > mib && parts[2] < 2 * mib, `the dropped part resumed inside it, at ${parts[2]}`);
  assert.deepEqual(parts.slice(3), [2 * mib, 3 * mib]);
  await assert.rejects(client.getUpload(id), isError(404, "not_found"), "a committed upload is gone");
});

test("uploads by hand and resumed by id; offset mismatch, refused commit and delete leave the target", async () => {
  const path = join(dir, "up/kept.txt");
  writeFileSync(path, "old content");
  const data = Buffer.from("0123456789".repeat(1000));
  const { upload, offset } = await client.startUpload({ path, size: data.length, ifMatch: sha256("old content") });
  assert.equal(offset, 0);
  assert.deepEqual(await client.uploadPart(upload, 0, data.subarray(0, 4000)), { upload, offset: 4000 });
  const mismatch = await client.uploadPart(upload, 10, "x").catch((e) => e);
  assert.ok(isError(409, "offset_mismatch")(mismatch));
  assert.equal(mismatch.answer.offset, 4000, "the error answer says where the upload stands");
  assert.deepEqual(await client.getUpload(upload), { upload, path, offset: 4000, size: data.length });

  // Resumed from a whole source: the 4000 bytes staged are skipped.
  const result = await client.uploadFile(path, data, { resume: upload, partSize: 2500 });
  assert.deepEqual(result, { path, size: data.length, sha256: sha256(data) });
  assert.equal(readFileSync(path, "utf8"), data.toString());

  const other = await client.startUpload({ path, size: 5, ifMatch: "absent" });
  await client.uploadPart(other.upload, 0, "hello");
  await assert.rejects(client.commitUpload(other.upload), isError(412, "precondition_failed"));
  await assert.rejects(client.uploadFile(join(dir, "elsewhere"), "hello", { resume: other.upload }), /is for/);
  assert.deepEqual(await client.deleteUpload(other.upload), { ok: true });
  await assert.rejects(client.getUpload(other.upload), isError(404, "not_found"));
  assert.equal(readFileSync(path, "utf8"), data.toString(), "refused and deleted uploads left the target");
});
