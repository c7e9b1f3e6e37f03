// The client against the built helper binary (PLIV_HELPER_BINARY, default ../../build/pliv-helper).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, test } from "node:test";

import { HelperClient, HelperError, discover } from "../dist/index.js";

const binary = process.env.PLIV_HELPER_BINARY ?? resolve(import.meta.dirname, "../../../build/pliv-helper");
const token = "client-test-token-0123456789";
let dir, helper, client, banner;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), "pliv-client-test-"));
  writeFileSync(join(dir, "token"), token, { mode: 0o600 });
  helper = spawn(binary, ["--token-file", join(dir, "token"), "--port", "0", "--run-file", join(dir, "run.json")],
                 { stdio: ["ignore", "pipe", "inherit"] });
  banner = await new Promise((done, fail) => {
    let seen = "";
    helper.stdout.on("data", (b) => {
      seen += b;
      if (seen.includes("\n")) done(seen.split("\n")[0]);
    });
    helper.on("exit", (code) => fail(new Error(`helper ended with ${code} before its banner`)));
  });
  const info = await discover(join(dir, "run.json"));
  client = new HelperClient({ baseUrl: info.baseUrl, token });
});

after(() => {
  helper?.kill("SIGTERM");
  rmSync(dir, { recursive: true, force: true });
});

test("discover and hello; a wrong token is a typed error", async () => {
  const info = await discover(join(dir, "run.json"));
  assert.equal(banner, `PLIV-HELPER port=${info.port} pid=${info.pid} version=${info.version}`);
  const hello = await client.hello();
  assert.deepEqual(Object.keys(hello), ["helperVersion", "home", "protocol"]);
  assert.equal(hello.helperVersion, info.version);
  assert.equal(hello.protocol, 2);

  const stranger = new HelperClient({ baseUrl: info.baseUrl, token: "wrong-token-0123456789" });
  await assert.rejects(stranger.hello(), (err) => err instanceof HelperError && err.status === 401 && err.code === "unauthorized");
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

  await assert.rejects(client.readFile(join(dir, "missing")),
                       (err) => err instanceof HelperError && err.status === 404 && err.code === "open_failed");
});

test("task output streamed to the exit event across a cut connection, no byte lost or doubled", async () => {
  // The output comes in bursts, so the stream carries several output events.
  const command = "for i in $(seq 1 300); do printf 'line %04d\\n' $i; [ $((i % 30)) = 0 ] && sleep 0.05; done; exit 3";
  const expected = Array.from({ length: 300 }, (_, i) => `line ${String(i + 1).padStart(4, "0")}\n`).join("");

  // A fetch that cuts the first stream after 1000 bytes of its body: mid-frame, with the
  // task's output still coming.
  const offsets = [];
  const cutting = async (url, init) => {
    const res = await fetch(url, init);
    if (!String(url).includes("/stream")) return res;
    offsets.push(Number(new URL(url).searchParams.get("offset")));
    if (offsets.length > 1) return res;
    const reader = res.body.getReader();
    let passed = 0;
    const body = new ReadableStream({
      async pull(controller) {
        const { done, value } = await reader.read();
        if (done) return controller.close();
        if (passed + value.length >= 1000) {
          controller.enqueue(value.slice(0, 1000 - passed));
          reader.cancel();
          return controller.error(new TypeError("terminated"));
        }
        passed += value.length;
        controller.enqueue(value);
      },
    });
    return new Response(body, { status: res.status, headers: res.headers });
  };
  const cut = new HelperClient({ baseUrl: client.baseUrl, token, fetch: cutting });

  const started = await cut.startTask({ id: "bursts", command });
  assert.equal(started.created, true);
  let output = Buffer.alloc(0);
  let exit;
  for await (const event of cut.streamTaskOutput("bursts")) {
    if (event.type === "output") {
      assert.equal(event.offset, output.length, "each output event starts where the last one ended");
      output = Buffer.concat([output, Buffer.from(event.data, "base64")]);
    } else if (event.type === "exit") {
      exit = event;
    } else {
      assert.fail(`unexpected ${event.type} event`);
    }
  }
  assert.equal(output.toString(), expected);
  assert.equal(offsets.length, 2, "one reconnection");
  assert.ok(offsets[1] > 0 && offsets[1] < expected.length, `reconnected at ${offsets[1]}`);
  assert.deepEqual({ state: exit.state, code: exit.code, output: exit.output },
                   { state: "exited", code: 3, output: expected.length });
});

test("a watch event for a changed directory", async () => {
  const watched = join(dir, "watched");
  await client.writeFile(join(watched, "first"), "1", { parents: true });
  assert.deepEqual(await client.setWatch({ id: "w", paths: [watched] }), { skipped: [], watching: 1 });

  const stop = new AbortController();
  const events = client.streamWatchEvents({ signal: stop.signal });
  const first = events.next();
  // The stream subscribes when it opens; change the directory until an event shows it.
  let settled = false;
  first.finally(() => (settled = true));
  const deadline = Date.now() + 10000;
  for (let i = 0; !settled && Date.now() < deadline; i++) {
    await client.writeFile(join(watched, `file-${i}`), "x");
    await new Promise((r) => setTimeout(r, 200));
  }
  const { value } = await first;
  assert.deepEqual(value, { type: "change", id: "w", paths: [watched] });
  stop.abort();
  await events.return();
  assert.deepEqual(await client.forgetWatch("w"), { ok: true });
});
