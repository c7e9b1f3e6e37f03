// Starts the built helper binary (PLIV_HELPER_BINARY, default ../../build/pliv-helper) in a
// fresh directory with a token file, on port 0 or on a Unix socket, and stops it again.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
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
  const helper = spawn(binary, ["--token-file", join(dir, "token"), ...where, "--run-file", runFile],
                       { stdio: ["ignore", "pipe", "inherit"] });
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
