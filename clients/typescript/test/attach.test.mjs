// Tasks attached over their WebSocket route through the client, against the built helper binary.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { HelperClient, HelperError, discover } from "../dist/index.js";
import { startHelper, token } from "./helper.mjs";

let helper, client;

before(async () => {
  helper = await startHelper();
  client = new HelperClient({ ...(await discover(helper.runFile)), token });
});

after(() => helper?.stop());

const isError = (status, code) => (err) => err instanceof HelperError && err.status === status && err.code === code;

// Reads an attachment to its end: the output bytes (checking that the offsets join up from
// `from`), the other events in order; `onOutput(text so far)` is called after each output.
async function drain(attachment, from = 0, onOutput = () => {}) {
  let output = Buffer.alloc(0);
  const others = [];
  for await (const event of attachment) {
    if (event.type === "output") {
      assert.ok(event.data instanceof Uint8Array, "output comes as bytes");
      assert.equal(event.offset, from + output.length, "each output starts where the last one ended");
      output = Buffer.concat([output, event.data]);
      await onOutput(output.toString("latin1"));
    } else {
      others.push(event);
    }
  }
  return { output, others };
}

test("a terminal task attached: input echoed, resize, signal, and the exit ends the iteration", async () => {
  await client.startTask({ id: "term", command: "cat", terminal: { cols: 40, rows: 10 } });
  const attached = client.attach("term");
  await attached.ready;
  assert.equal(attached.open, true);
  await attached.write("hello\r");
  let sent = false;
  const { output, others } = await drain(attached, 0, async (text) => {
    // The terminal's echo and cat's copy: then the size and the interrupt.
    if (!sent && text.split("hello").length === 3) {
      sent = true;
      await attached.resize(50, 12);
      // A command is answered only when it fails: the new size shows once the helper has
      // read the message.
      let size;
      for (const until = Date.now() + 10000; Date.now() < until; await new Promise((r) => setTimeout(r, 20))) {
        size = (await client.getTask("term")).task.terminal;
        if (size.cols === 50) break;
      }
      assert.deepEqual(size, { cols: 50, rows: 12 });
      await attached.signal("INT");
    }
  });
  assert.match(output.toString(), /hello\r\nhello\r\n/);
  assert.deepEqual(others.map((e) => [e.type, e.state, e.signal]), [["exit", "exited", "interrupt"]]);
  assert.equal(attached.open, false);
  assert.equal(attached.offset, output.length);
  await assert.rejects(attached.write("late"), /ended/);
});

test("a stdin task: input, the pipe closed, output from an offset; refusals come as error events", async () => {
  await client.startTask({ id: "sort", command: "sort", stdin: true });
  const attached = client.attach("sort");
  await attached.write("b\n");
  await attached.write(new Uint8Array(Buffer.from("a\n")));
  await attached.resize(10, 10);
  await attached.closeInput();
  const { output, others } = await drain(attached);
  assert.equal(output.toString(), "a\nb\n");
  assert.deepEqual(others.map((e) => [e.type, e.code]), [["error", "no_terminal"], ["exit", 0]]);

  // Input past the helper's 1 MiB message limit goes in several messages.
  await client.startTask({ id: "count", command: "wc -c", stdin: true });
  const counting = client.attach("count");
  await counting.write(new Uint8Array(3 * 1024 * 1024 + 5));
  await counting.closeInput();
  assert.equal((await drain(counting)).output.toString().trim(), String(3 * 1024 * 1024 + 5));

  const tail = await drain(client.attach("sort", { offset: 2 }), 2);
  assert.equal(tail.output.toString(), "b\n");

  const unknown = client.attach("no-such-task");
  await assert.rejects(unknown.ready, isError(404, "not_found"));
  await assert.rejects(async () => {
    for await (const _ of unknown);
  }, isError(404, "not_found"));
});

test("a dropped connection is reattached from the offset after the last byte: nothing lost or doubled", async () => {
  const command = "for i in $(seq 1 300); do printf 'line %04d\\n' $i; [ $((i % 30)) = 0 ] && sleep 0.05; done; exit 3";
  const expected = Array.from({ length: 300 }, (_, i) => `line ${String(i + 1).padStart(4, "0")}\n`).join("");
  await client.startTask({ id: "bursts", command });
  const attached = client.attach("bursts");
  let first;
  const { output, others } = await drain(attached, 0, () => {
    if (first) return;
    // The client's socket is cut, as a network failure would.
    first = attached.socket;
    first.terminate();
  });
  assert.equal(output.toString(), expected);
  assert.ok(first && first !== attached.socket, "the first connection was replaced");
  assert.deepEqual(others.map((e) => [e.type, e.code]), [["exit", 3]]);
});

test("attached over the Unix socket, and an abort detaches quietly", async () => {
  const sock = await startHelper({ socket: true });
  try {
    const over = new HelperClient({ ...(await discover(sock.runFile)), token });
    await over.startTask({ id: "t", command: "printf 'over the socket'; sleep 30" });
    const stop = new AbortController();
    const attached = over.attach("t", { signal: stop.signal });
    let text = "";
    for await (const event of attached) {
      if (event.type === "output") text += Buffer.from(event.data).toString();
      if (text === "over the socket") stop.abort();
    }
    assert.equal(text, "over the socket");
    assert.equal((await over.getTask("t")).task.state, "running", "detaching leaves the task running");
    await over.cancelTask("t");
  } finally {
    await sock.stop();
  }
});
