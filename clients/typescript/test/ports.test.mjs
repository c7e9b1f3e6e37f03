// The ports stream through the client, against the built helper binary.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { HelperClient, discover } from "../dist/index.js";
import { startHelper, token } from "./helper.mjs";

let helper, client;

before(async () => {
  helper = await startHelper();
  client = new HelperClient({ ...(await discover(helper.runFile)), token });
});

after(() => helper?.stop());

// A task that listens on a free TCP port of 127.0.0.1 and prints it.
const listener = `exec ${JSON.stringify(process.execPath)} -e "require('net').createServer().listen(0, '127.0.0.1', function () { console.log(this.address().port) })"`;

test("watchPorts: all ports first, then a task's listener opened and closed", async () => {
  const stream = client.watchPorts();
  await stream.ready;
  const events = stream[Symbol.asyncIterator]();
  const first = (await events.next()).value;
  assert.equal(first.type, "ports");
  assert.ok(first.ports === null || Array.isArray(first.ports));

  await client.startTask({ id: "listen", command: listener });
  let port;
  for await (const event of client.streamTaskOutput("listen")) {
    if (event.type === "output") port = Number(Buffer.from(event.data).toString().trim());
    break;
  }
  assert.ok(port > 0, `listening on ${port}`);
  const seen = async (type) => {
    for (;;) {
      const { value } = await events.next();
      if (value.type === type && value.port.port === port) return value;
    }
  };
  assert.equal((await seen("opened")).port.port, port);
  await client.cancelTask("listen");
  assert.equal((await seen("closed")).port.port, port);
  stream.close();
  assert.equal(stream.open, false);
});
