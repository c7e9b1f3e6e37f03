// Starts the built helper binary (PLIV_HELPER_BINARY, default ../../build/pliv-helper) in a
// fresh directory with a token file, on port 0 or on a Unix socket, and stops it again.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

export const binary = process.env.PLIV_HELPER_BINARY ?? resolve(import.meta.dirname, "../../../build/pliv-helper");
export const token = "client-test-token-0123456789";

// { dir, banner, runFile, stop() }; `socket` serves on dir/helper.sock instead of TCP.
export async function startHelper({ socket = false } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "pliv-client-test-"));
  writeFileSync(join(dir, "token"), token, { mode: 0o600 });
  const runFile = join(dir, "run.json");
  const where = socket ? ["--socket", join(dir, "helper.sock")] : ["--port", "0"];
  // The tasks get an empty HOME, so that `bash -l` reads no personal start-up files: their
  // work, and the locks they leave when a test kills a shell halfway, can stall later shells.
  const home = join(dir, "home");
  mkdirSync(home);
  const helper = spawn(binary, ["--token-file", join(dir, "token"), ...where, "--run-file", runFile],
                       { stdio: ["ignore", "pipe", "inherit"], env: { ...process.env, HOME: home } });
  const banner = await new Promise((done, fail) => {
    let seen = "";
    helper.stdout.on("data", (b) => {
      seen += b;
      if (seen.includes("\n")) done(seen.split("\n")[0]);
    });
    helper.on("exit", (code) => fail(new Error(`helper ended with ${code} before its banner`)));
  });
  const stop = async () => {
    if (helper.exitCode === null) {
      const ended = new Promise((done) => helper.on("exit", done));
      helper.kill("SIGTERM");
      await ended;
    }
    rmSync(dir, { recursive: true, force: true });
  };
  return { dir, banner, runFile, stop };
}

// A fetch that cuts the first answer whose URL contains `part` after `bytes` bytes of its body,
// as a dropped connection would; `urls` collects the URLs asked for with `part`.
export function cuttingFetch(part, bytes, urls) {
  return async (url, init) => {
    const res = await fetch(url, init);
    if (!String(url).includes(part)) return res;
    urls.push(new URL(url));
    if (urls.length > 1) return res;
    const reader = res.body.getReader();
    let passed = 0;
    const body = new ReadableStream({
      async pull(controller) {
        const { done, value } = await reader.read();
        if (done) return controller.close();
        if (passed + value.length >= bytes) {
          controller.enqueue(value.slice(0, bytes - passed));
          reader.cancel();
          return controller.error(new TypeError("terminated"));
        }
        passed += value.length;
        controller.enqueue(value);
      },
    });
    return new Response(body, { status: res.status, headers: res.headers });
  };
}

// A fetch whose answers for URLs of path `pathname` can be cut at will, as a dropped connection
// would: cut() ends the body of the latest such answer with an error. `urls` collects them.
export function cuttableFetch(pathname) {
  const urls = [];
  let current;
  const cutFetch = async (url, init) => {
    const res = await fetch(url, init);
    if (new URL(url).pathname !== pathname) return res;
    urls.push(new URL(url));
    const reader = res.body.getReader();
    const body = new ReadableStream({
      start(controller) {
        current = () => {
          reader.cancel();
          controller.error(new TypeError("terminated"));
        };
      },
      async pull(controller) {
        const { done, value } = await reader.read().catch(() => ({ done: true }));
        if (done) return controller.close();
        controller.enqueue(value);
      },
    });
    return new Response(body, { status: res.status, headers: res.headers });
  };
  return { fetch: cutFetch, urls, cut: () => current?.() };
}
