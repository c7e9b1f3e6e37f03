// Entry watch sets through the client: the watch stream resumes from its cursor by itself.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { HelperClient, discover } from "../dist/index.js";
import { cuttableFetch, startHelper, token } from "./helper.mjs";

let helper, client, dir;

before(async () => {
  helper = await startHelper();
  dir = helper.dir;
  client = new HelperClient({ ...(await discover(helper.runFile)), token });
});

after(() => helper?.stop());

// The next event of an iterator that is not a change of the plain set (whose events are not
// what these tests look at).
async function next(iterator) {
  for (;;) {
    const { value } = await iterator.next();
    if (value.type !== "change") return value;
  }
}

test("a cut watch stream resumes from the last cursor: entry sets lose nothing, only other sets are reset", async () => {
  const entries = join(dir, "entries");
  const plain = join(dir, "plain");
  mkdirSync(entries);
  mkdirSync(plain);
  await client.setWatch({ id: "e", paths: [entries], entries: true });
  await client.setWatch({ id: "p", paths: [plain] });
  assert.deepEqual((await client.watchStatus()).sets.map((s) => [s.id, s.entries ?? false]), [["e", true], ["p", false]]);

  const cutting = cuttableFetch("/v1/watch");
  const cut = new HelperClient({ baseUrl: client.baseUrl, token, fetch: cutting.fetch });
  const stream = cut.streamWatchEvents();
  await stream.ready;
  const events = stream[Symbol.asyncIterator]();

  writeFileSync(join(entries, "a"), "1");
  const first = await next(events);
  assert.equal(first.type, "entries");
  assert.deepEqual(first.changes.map((c) => [c.kind, c.path]), [["created", join(entries, "a")]]);

  // Cut after the first event; the second change is published while the stream is away.
  cutting.cut();
  writeFileSync(join(entries, "b"), "2");
  const afterCut = [await next(events), await next(events)];
  assert.deepEqual(afterCut[0], { type: "reset", id: "p", reason: "reconnected" }, "the set without entries is reset");
  assert.equal(afterCut[1].type, "entries");
  assert.deepEqual(afterCut[1].changes.map((c) => c.path), [join(entries, "b")], "the change made meanwhile comes once");
  assert.deepEqual(cutting.urls.map((u) => u.searchParams.get("since")), [null, first.cursor]);
  stream.close();

  // Resumed from a cursor given by the caller; one the helper cannot resume from is its reset.
  const resumed = client.streamWatchEvents({ since: first.cursor })[Symbol.asyncIterator]();
  assert.deepEqual((await next(resumed)).changes.map((c) => c.path), [join(entries, "b")]);
  await resumed.return();
  const stale = client.streamWatchEvents({ since: "not-a-cursor" })[Symbol.asyncIterator]();
  assert.deepEqual(await next(stale), { type: "reset", id: "*", reason: "history" });
  await stale.return();
  await client.forgetWatch("e");
  await client.forgetWatch("p");
});
