// The client against the built helper binary, over TCP and over the Unix socket.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { HelperClient, HelperError, discover } from "../dist/index.js";
import { cuttingFetch, startHelper, token } from "./helper.mjs";

let helper, client, dir;

before(async () => {
  helper = await startHelper();
  dir = helper.dir;
  client = new HelperClient({ ...(await discover(helper.runFile)), token });
});

after(() => helper?.stop());

const isError = (status, code) => (err) => err instanceof HelperError && err.status === status && err.code === code;

test("discover and hello; an error answer keeps status, code and message apart", async () => {
  const info = await discover(helper.runFile);
  assert.equal(helper.banner, `PLIV-HELPER port=${info.port} pid=${info.pid} version=${info.version}`);
  assert.equal(info.baseUrl, `http://127.0.0.1:${info.port}`);
  const hello = await client.hello();
  assert.deepEqual(Object.keys(hello), ["helperVersion", "home", "protocol"]);
  assert.equal(hello.helperVersion, info.version);

  const stranger = new HelperClient({ baseUrl: info.baseUrl, token: "wrong-token-0123456789" });
  const err = await stranger.hello().catch((e) => e);
  assert.ok(err instanceof HelperError);
  assert.deepEqual({ status: err.status, code: err.code, message: err.message, name: err.name },
                   { status: 401, code: "unauthorized", message: "缺少或错误的 token", name: "HelperError" });
});

test("service and file operations, one call each", async () => {
  const info = await client.info();
  assert.equal(info.version, (await client.hello()).helperVersion);
  assert.ok(info.features.includes("file-management"));
  assert.deepEqual(await client.heartbeat(), { ok: true });

  const root = join(dir, "files");
  assert.deepEqual(await client.makeDirectory({ path: join(root, "a/b"), parents: true }), { created: true, path: join(root, "a/b") });
  const written = await client.writeFile(join(root, "a/b/one.txt"), "needle one\n", { ifMatch: "absent" });
  const sha = createHash("sha256").update("needle one\n").digest("hex");
  assert.deepEqual(written, { path: join(root, "a/b/one.txt"), sha256: sha, size: 11 });
  await assert.rejects(client.writeFile(join(root, "a/b/one.txt"), "x", { ifMatch: "absent" }), isError(412, "precondition_failed"));
  assert.equal((await client.writeFile(join(root, "a/b/one.txt"), "needle two\n", { ifMatch: sha })).size, 11);

  const hashed = await client.hashPaths([join(root, "a/b/one.txt")]);
  assert.equal(hashed.items[0].sha256, createHash("sha256").update("needle two\n").digest("hex"));
  assert.deepEqual(await client.copyPath({ from: join(root, "a"), to: join(root, "c"), recursive: true }),
                   { bytes: 11, files: 1, from: join(root, "a"), to: join(root, "c") });
  assert.deepEqual(await client.renamePath({ from: join(root, "c/b/one.txt"), to: join(root, "c/two.txt") }),
                   { from: join(root, "c/b/one.txt"), to: join(root, "c/two.txt") });
  const listing = await client.listDirectory({ path: join(root, "c") });
  assert.equal(listing.kind, "directory");
  assert.deepEqual(listing.entries.map((e) => e.name), ["b", "two.txt"]);
  assert.deepEqual((await client.statPaths([join(root, "c/two.txt")])).items.map((i) => i.exists), [true]);
  assert.deepEqual((await client.globFiles({ path: root, pattern: "*.txt" })).files.sort(), ["a/b/one.txt", "c/two.txt"]);
  const found = await client.searchText({ path: root, pattern: "needle", glob: "c/**" });
  assert.deepEqual(found.matches, [{ path: "c/two.txt", line: 1, text: "needle two" }]);
  assert.deepEqual(await client.removePath({ path: join(root, "c"), recursive: true }), { path: join(root, "c"), removed: 3 });
  await assert.rejects(client.removePath({ path: join(root, "c") }), isError(404, "not_found"));
});

test("file round trip: every byte value, a range, the file size, and a read error", async () => {
  const data = new Uint8Array(3 * 256).map((_, i) => i % 256);
  const path = join(dir, "new/dir/bytes.bin");
  assert.deepEqual(await client.writeFile(path, data, { parents: true }), { path, size: data.length });
  const whole = await client.readFile(path);
  assert.deepEqual(whole.data, data);
  assert.equal(whole.fileSize, data.length);
  const part = await client.readFile(path, { offset: 250, length: 10 });
  assert.deepEqual(part.data, data.slice(250, 260));
  assert.equal(part.fileSize, data.length);
  await assert.rejects(client.readFile(join(dir, "missing")), isError(404, "open_failed"));
});

// Collects a task stream's output bytes and its exit event, checking that the offsets join up.
async function drain(stream, from = 0) {
  let output = Buffer.alloc(0);
  let exit;
  for await (const event of stream) {
    if (event.type === "output") {
      assert.ok(event.data instanceof Uint8Array, "output comes decoded");
      assert.equal(event.offset, from + output.length, "each output event starts where the last one ended");
      output = Buffer.concat([output, event.data]);
    } else if (event.type === "exit") {
      exit = event;
    } else {
      assert.fail(`unexpected ${event.type} event`);
    }
  }
  return { output: output.toString(), exit };
}

test("a terminal task: input, resize, signal by either name, screen; a stdin task's input and close", async () => {
  const started = await client.startTask({ id: "term", command: "cat", terminal: { cols: 40, rows: 10 } });
  assert.deepEqual(started.task.terminal, { cols: 40, rows: 10 });
  assert.deepEqual(await client.writeTaskInput("term", "hello\r"), { written: 6 });
  assert.deepEqual((await client.resizeTaskTerminal("term", { cols: 50, rows: 12 })).task.terminal, { cols: 50, rows: 12 });
  let screen;
  for (let i = 0; i < 100; i++) {
    screen = await client.getTaskScreen("term", { ansi: true });
    if (screen.lines.filter((l) => l === "hello").length === 2) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual(screen.lines.slice(0, 2), ["hello", "hello"], "the echo and cat's copy");
  assert.equal(typeof screen.data, "string");
  assert.deepEqual(await client.signalTask("term", "SIGINT"), { ok: true });
  const { exit } = await drain(client.streamTaskOutput("term"));
  assert.deepEqual({ state: exit.state, signal: exit.signal }, { state: "exited", signal: "interrupt" });
  await assert.rejects(client.signalTask("term", "TERM"), isError(409, "not_running"));

  await client.startTask({ id: "sort", command: "sort", stdin: true });
  assert.deepEqual(await client.writeTaskInput("sort", "b\na\n", { close: true }), { written: 4 });
  const sorted = await drain(client.streamTaskOutput("sort"));
  assert.equal(sorted.output, "a\nb\n");
  assert.equal(sorted.exit.code, 0);
  assert.deepEqual((await client.listTasks()).tasks.map((t) => t.id), ["term", "sort"]);
  assert.equal((await client.getTask("sort")).task.state, "exited");
});

test("task output streamed to the exit event across a cut connection, no byte lost or doubled", async () => {
  // The output comes in bursts, so the stream carries several output events.
  const command = "for i in $(seq 1 300); do printf 'line %04d\\n' $i; [ $((i % 30)) = 0 ] && sleep 0.05; done; exit 3";
  const expected = Array.from({ length: 300 }, (_, i) => `line ${String(i + 1).padStart(4, "0")}\n`).join("");
  const urls = [];
  const cut = new HelperClient({ baseUrl: client.baseUrl, token, fetch: cuttingFetch("/stream", 1000, urls) });

  assert.equal((await cut.startTask({ id: "bursts", command })).created, true);
  const stream = cut.streamTaskOutput("bursts");
  await stream.ready;
  const { output, exit } = await drain(stream);
  assert.equal(output, expected);
  const offsets = urls.map((u) => Number(u.searchParams.get("offset")));
  assert.equal(offsets.length, 2, "one reconnection");
  assert.ok(offsets[1] > 0 && offsets[1] < expected.length, `reconnected at ${offsets[1]}`);
  assert.deepEqual({ state: exit.state, code: exit.code, output: exit.output }, { state: "exited", code: 3, output: expected.length });

  // From an offset, and the first events again from another client: the stream starts there.
  const tail = await drain(client.streamTaskOutput("bursts", { offset: expected.length - 10 }), expected.length - 10);
  assert.equal(tail.output, expected.slice(-10));
});

test("a task stream subscribes at once, and an abort ends it quietly", async () => {
  await client.startTask({ id: "slow", command: "echo started; sleep 30" });
  const stop = new AbortController();
  const stream = client.streamTaskOutput("slow", { signal: stop.signal });
  await stream.ready;
  assert.equal(stream.open, true);
  const seen = [];
  for await (const event of stream) {
    seen.push(event);
    stop.abort();
  }
  assert.equal(seen.length, 1);
  assert.equal(Buffer.from(seen[0].data).toString(), "started\n");
  assert.equal(stream.open, false);
  await client.cancelTask("slow");

  // An error answer ends the stream with that error, and `ready` rejects with it.
  const missing = client.streamTaskOutput("no-such-task");
  await assert.rejects(missing.ready, isError(404, "not_found"));
  await assert.rejects(async () => {
    for await (const _ of missing);
  }, isError(404, "not_found"));
});

test("watch: no change is missed once the stream is ready; a cut stream comes back with a reset", async () => {
  const watched = join(dir, "watched");
  await client.makeDirectory({ path: watched });
  assert.deepEqual(await client.setWatch({ id: "w", paths: [watched] }), { skipped: [], watching: 1 });
  const status = await client.watchStatus();
  assert.deepEqual(status.sets.map((s) => [s.id, s.roots]), [["w", [watched]]]);

  const urls = [];
  const cut = new HelperClient({ baseUrl: client.baseUrl, token, fetch: cuttingFetch("/v1/watch", 1, urls) });
  const stop = new AbortController();
  const stream = cut.streamWatchEvents({ signal: stop.signal });
  await stream.ready;
  // The change is made after readiness and before the iteration starts. The first connection
  // is cut at the first byte of its event, so the event is lost: the client says so with a
  // reset of every set once it is subscribed again, and the changes after that come as usual.
  await client.writeFile(join(watched, "first"), "1");
  const events = [];
  for await (const event of stream) {
    events.push(event);
    if (event.type === "reset") await client.writeFile(join(watched, "second"), "2");
    else break;
  }
  assert.deepEqual(events, [{ type: "reset", id: "*", reason: "reconnected" }, { type: "change", id: "w", paths: [watched] }]);
  assert.equal(urls.length, 2);
  stop.abort();

  const again = client.streamWatchEvents();
  await again.ready;
  await client.writeFile(join(watched, "third"), "3");
  for await (const event of again) {
    assert.deepEqual(event, { type: "change", id: "w", paths: [watched] });
    break;
  }
  assert.equal(again.open, false, "leaving the loop closes the stream");
  assert.deepEqual(await client.forgetWatch("w"), { ok: true });
  assert.deepEqual(await client.forgetWatch(), { ok: true });
  assert.deepEqual(await client.listPorts().then((p) => Array.isArray(p.ports)), true);
});

test("the Unix-socket mode: discover its run file, then files, a task stream and its error answers", async () => {
  const sock = await startHelper({ socket: true });
  try {
    const found = await discover(sock.runFile);
    assert.equal(found.socketPath, join(sock.dir, "helper.sock"));
    assert.equal(found.port, undefined);
    const over = new HelperClient({ ...found, token });
    assert.equal((await over.hello()).helperVersion, found.version);
    const path = join(sock.dir, "a.bin");
    const data = new Uint8Array(70000).map((_, i) => (i * 7) % 256);
    assert.deepEqual(await over.writeFile(path, data), { path, size: data.length });
    assert.deepEqual((await over.readFile(path)).data, data);
    await over.startTask({ id: "t", command: "printf 'over the socket'" });
    assert.equal((await drain(over.streamTaskOutput("t"))).output, "over the socket");
    await assert.rejects(over.getTask("none"), isError(404, "not_found"));
    const stranger = new HelperClient({ ...found, token: "wrong-token-0123456789" });
    await assert.rejects(stranger.hello(), isError(401, "unauthorized"));
  } finally {
    await sock.stop();
  }
});
