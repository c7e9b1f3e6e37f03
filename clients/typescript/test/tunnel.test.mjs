// Tunnels through the client, against the built helper binary.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { createServer } from "node:net";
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

// A server that reads what a connection sends up to its end, then sends it back and ends.
async function mirror(where) {
  const server = createServer({ allowHalfOpen: true }, (socket) => {
    const got = [];
    socket.on("data", (b) => got.push(b));
    socket.on("end", () => socket.end(Buffer.concat(got)));
  });
  await new Promise((resolve) => server.listen(where, resolve));
  return server;
}

async function roundTrip(tunnel, data) {
  const back = [];
  tunnel.on("data", (b) => back.push(b));
  const ended = new Promise((resolve, reject) => {
    tunnel.on("end", resolve);
    tunnel.on("error", reject);
  });
  tunnel.end(data);
  await ended;
  return Buffer.concat(back);
}

test("tunnel: bytes both ways with each side's end, to a port and to a Unix socket; a refused connection", async () => {
  const data = randomBytes(4 * 1024 * 1024 + 7);
  const tcp = await mirror({ port: 0, host: "127.0.0.1" });
  const unix = await mirror(join(dir, "mirror.sock"));
  try {
    const targets = [
      ["a port", tcp.address().port],
      ["a host and port", { host: "localhost", port: tcp.address().port }],
      ["a Unix socket", { unix: join(dir, "mirror.sock") }],
    ];
    for (const [name, target] of targets)
      assert.deepEqual(await roundTrip(await client.tunnel(target), data), data, name);
  } finally {
    tcp.close();
    unix.close();
  }
  await assert.rejects(client.tunnel(1), isError(502, "connect_failed"));
  await assert.rejects(client.tunnel({ port: 0 }), isError(400, "bad_request"));
});
