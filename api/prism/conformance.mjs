// The third-party check of api/openapi.yaml: Stoplight Prism in proxy mode in front of the
// helper binary (PLIV_HELPER_BINARY) checks a table of valid and invalid requests and the
// helper's answers against the description. A valid request must draw no violation, an invalid
// one exactly the violations its row names; the rows that draw violations name why.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const binary = process.env.PLIV_HELPER_BINARY;
if (!binary) throw new Error("PLIV_HELPER_BINARY names the helper binary to check");
const token = "prism-check-token-0123456789";
const dir = mkdtempSync(join(tmpdir(), "pliv-prism-"));
const children = [];
// However the check ends, nothing it started outlives it (ctest waits for their output pipes).
process.on("exit", () => {
  for (const child of children) child.kill("SIGKILL");
});

// Starts a program and resolves with the first match of `ready` in its standard output.
function start(command, args, ready, options = {}) {
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "inherit"], ...options });
  children.push(child);
  return new Promise((done, fail) => {
    let seen = "";
    const timer = setTimeout(() => fail(new Error(`${command}: not ready within 180 s`)), 180000);
    child.stdout.on("data", (b) => {
      seen += b;
      const m = seen.match(ready);
      if (m) {
        clearTimeout(timer);
        child.stdout.resume();
        child.stdout.removeAllListeners("data");
        done(m);
      }
    });
    child.on("exit", (code) => fail(new Error(`${command} ended with ${code}:\n${seen}`)));
    child.on("error", fail);
  });
}

function freePort() {
  return new Promise((done) => {
    const server = createServer().listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

const bearer = { Authorization: `Bearer ${token}` };
const json = { ...bearer, "Content-Type": "application/json" };
const octets = { ...bearer, "Content-Type": "application/octet-stream" };
const f = (name) => join(dir, "files", name);

// Why a row draws violations although the helper does what it should.
const eventStream = "Prism reads an event stream's body as one JSON document and cannot parse it";
const anyMethod = "the path answers every method alike (x-pliv-any-method), which OpenAPI cannot say";

// method, path, headers, body, the status the helper answers, the violations expected (regular
// expressions over "LOCATION: MESSAGE") and the reason for them.
const rows = [
  // Valid requests: the service.
  ["GET", "/v1/hello", bearer, undefined, 200],
  ["GET", "/v1/hello", { Authorization: token }, undefined, 200],
  ["GET", "/v1/hello", { Authorization: "Bearer wrong-token-0123456789" }, undefined, 401],
  ["GET", "/v1/heartbeat", bearer, undefined, 200],
  ["GET", "/v1/info", bearer, undefined, 200],
  ["POST", "/v1/hello", bearer, undefined, 200, [/^request: Selected route not found$/], anyMethod],
  // Files, JSON sent with and without its content type.
  ["POST", "/v1/fs/mkdir", json, { path: f("a/b"), parents: true }, 200],
  ["POST", "/v1/fs/mkdir", { ...bearer, "Content-Type": "text/plain" }, { path: f("a/b") }, 200],
  ["POST", "/v1/fs/mkdir", { ...bearer, "Content-Type": "application/x-www-form-urlencoded" }, { path: f("a/c") }, 200],
  ["POST", `/v1/fs/write?path=${f("a/one.txt")}`, octets, "needle\n", 200],
  ["POST", `/v1/fs/write?path=${f("a/two.txt")}&ifMatch=absent`, { ...bearer, "Content-Type": "text/plain" }, "two\n", 200],
  ["POST", `/v1/fs/write?path=${f("a/two.txt")}&ifMatch=absent`, octets, "two\n", 412],
  ["GET", `/v1/fs/read?path=${f("a/one.txt")}`, bearer, undefined, 200],
  ["GET", `/v1/fs/read?path=${f("a/one.txt")}&offset=1&length=3`, bearer, undefined, 200],
  ["GET", `/v1/fs/read?path=${f("missing")}`, bearer, undefined, 404],
  ["POST", "/v1/fs/list", json, { path: f("a") }, 200],
  ["POST", "/v1/fs/list", json, { path: f("a/one.txt"), locate: true }, 200],
  ["POST", "/v1/fs/stat", json, { paths: [f("a/one.txt"), "relative"] }, 200],
  ["POST", "/v1/fs/hash", json, { paths: [f("a/one.txt")] }, 200],
  ["POST", "/v1/fs/copy", json, { from: f("a"), to: f("copy"), recursive: true }, 200],
  ["POST", "/v1/fs/rename", json, { from: f("copy"), to: f("moved") }, 200],
  ["POST", "/v1/fs/rename", json, { from: f("a"), to: f("moved") }, 409],
  ["POST", "/v1/fs/remove", json, { path: f("moved"), recursive: true }, 200],
  ["POST", "/v1/fs/remove", json, { path: f("moved") }, 404],
  ["POST", "/v1/fs/glob", json, { path: f(""), pattern: "*.txt" }, 200],
  ["POST", "/v1/fs/glob", json, { path: f(""), pattern: "*.txt", limit: -5 }, 200],
  ["POST", "/v1/fs/search", json, { path: f(""), pattern: "needle", context: -3, limit: -1 }, 200],
  ["POST", "/v1/fs/search", json, { path: f(""), pattern: "needle", glob: "a/*", ignoreCase: true, literal: true, context: 2 }, 200],
  ["POST", "/v1/fs/search", json, { path: f("none"), pattern: "x" }, 404],
  // Tasks.
  ["POST", "/v1/tasks", json, { id: "echo", command: "echo hello" }, 200],
  ["POST", "/v1/tasks", json, { id: "term", command: "cat", terminal: { cols: 40, rows: 10 } }, 200],
  ["POST", "/v1/tasks", json, { id: "in", command: "cat >/dev/null", stdin: true }, 200],
  ["GET", "/v1/tasks", bearer, undefined, 200],
  ["GET", "/v1/tasks/echo", bearer, undefined, 200],
  ["GET", "/v1/tasks/none", bearer, undefined, 404],
  ["GET", "/v1/tasks/echo/stream", bearer, undefined, 200, [/^response\.body: /], eventStream],
  ["POST", "/v1/tasks/term/input", octets, "ls\r", 200],
  ["POST", "/v1/tasks/in/input?close=1", { ...bearer, "Content-Type": "text/plain" }, "data", 200],
  ["POST", "/v1/tasks/in/input", octets, "more", 400],
  ["POST", "/v1/tasks/term/resize", json, { cols: 50, rows: 12 }, 200],
  ["GET", "/v1/tasks/term/screen", bearer, undefined, 200],
  ["GET", "/v1/tasks/term/screen?format=ansi", bearer, undefined, 200],
  ["POST", "/v1/tasks/term/signal", json, { signal: "SIGWINCH" }, 200],
  ["POST", "/v1/tasks/term/signal", json, { signal: "HUP" }, 200],
  ["POST", "/v1/tasks/term/cancel", bearer, undefined, 200],
  ["GET", "/v1/tasks/echo/screen", bearer, undefined, 400],
  // Watch and ports.
  ["POST", "/v1/watch", json, { id: "w", paths: [f("a"), f("none")] }, 200],
  ["POST", "/v1/watch", json, { id: "r", paths: [f("")], recursive: true, exclude: ["b"] }, 200],
  ["GET", "/v1/watch/status", bearer, undefined, 200],
  ["DELETE", "/v1/watch?id=w", bearer, undefined, 200],
  ["DELETE", "/v1/watch", bearer, undefined, 200],
  ["GET", "/v1/ports", bearer, undefined, 200],
  // Invalid requests: the helper refuses them as described.
  ["POST", "/v1/fs/glob", json, {}, 400,
   [/^request\.body: Request body must have required property 'path'$/, /^request\.body: Request body must have required property 'pattern'$/]],
  ["POST", "/v1/fs/list", json, { locate: true }, 400, [/^request\.body: Request body must have required property 'path'$/]],
  ["POST", "/v1/fs/stat", json, { paths: [] }, 400, [/^request\.body\.paths: Request body property paths must NOT have fewer than 1 items$/]],
  ["POST", "/v1/tasks/term/signal", json, { signal: "SEGV" }, 400, [/^request\.body\.signal: Request body property signal must be equal to one of the allowed values/]],
  ["GET", `/v1/fs/read?path=${f("a/one.txt")}&offset=-1`, bearer, undefined, 400, [/^request\.query\.offset: Request query parameter offset must be >= 0$/]],
  ["GET", "/v1/fs/read", bearer, undefined, 400, [/^request\.query: Request query must have required property 'path'$/]],
  ["POST", "/v1/tasks", json, { command: "true" }, 400, [/^request\.body: Request body must have required property 'id'$/]],
];

let passed = 0;
let failed = 0;
try {
  writeFileSync(join(dir, "token"), token, { mode: 0o600 });
  // Its tasks get an empty HOME: `bash -l` then reads no personal start-up files.
  mkdirSync(join(dir, "home"));
  const [, port] = await start(binary, ["--token-file", join(dir, "token"), "--port", "0"], /port=(\d+)/,
                               { env: { ...process.env, HOME: join(dir, "home") } });
  const proxyPort = await freePort();
  const prism = resolve(import.meta.dirname, "node_modules/.bin/prism");
  await start(prism, ["proxy", resolve(import.meta.dirname, "../openapi.yaml"), `http://127.0.0.1:${port}`,
                      "--host", "127.0.0.1", "--port", String(proxyPort), "--errors", "false"],
              /Prism is listening/, { env: { ...process.env, NO_COLOR: "1" } });
  // The echo task has ended before its stream is asked for, so that the stream ends.
  for (const [method, path, headers, body, status, expected = [], reason] of rows) {
    if (path === "/v1/tasks/echo/stream")
      for (let i = 0; i < 100; i++) {
        const t = await (await fetch(`http://127.0.0.1:${port}/v1/tasks/echo`, { headers: bearer })).json();
        if (t.task.state !== "running") break;
        await new Promise((r) => setTimeout(r, 100));
      }
    const name = `${method} ${path.replace(dir, "$DIR")}${reason ? ` (${reason})` : ""}`;
    const res = await fetch(`http://127.0.0.1:${proxyPort}${path}`, {
      method, headers, body: body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body),
    });
    await res.arrayBuffer();
    const found = JSON.parse(res.headers.get("sl-violations") ?? "[]").map((v) => `${v.location.join(".")}: ${v.message}`);
    const problems = [];
    if (res.status !== status) problems.push(`status ${res.status}, expected ${status}`);
    for (const v of found) if (!expected.some((re) => re.test(v))) problems.push(`violation: ${v}`);
    for (const re of expected) if (!found.some((v) => re.test(v))) problems.push(`no violation matching ${re}`);
    if (problems.length === 0) {
      passed++;
      console.log(`ok   ${name}`);
    } else {
      failed++;
      console.log(`FAIL ${name}\n     ${problems.join("\n     ")}`);
    }
  }
  // Not sent: the watch stream never ends, and Prism waits for a whole answer before it
  // forwards any of it (and could not read it: see eventStream).
} finally {
  for (const child of children) child.kill("SIGTERM");
  rmSync(dir, { recursive: true, force: true });
}
console.log(`prism: ${passed} passed, ${failed} failed`);
process.exit(failed > 0 ? 1 : 0);
