// Compile-time checks of the client's types (tsc -p test/tsconfig.json, part of `npm test`):
// each `@ts-expect-error` line must fail to compile, or this file does.
import {
  HelperClient,
  HelperError,
  type ErrorCode,
  type Info,
  type MkdirResult,
  type TaskScreen,
  type TaskStreamEvent,
  type WatchStatus,
  type operations,
  type AttachEvent,
  type UploadResult,
  type ExtractResult,
  type PortEvent,
  methodOf,
} from "../src/index.js";

// Every operation of the description has a method of its operationId's name, or the one
// methodOf names for it.
type Missing = Exclude<keyof operations, keyof HelperClient | keyof typeof methodOf>;
const everyOperationHasAMethod: [Missing] extends [never] ? true : { missing: Missing } = true;
void everyOperationHasAMethod;

declare const client: HelperClient;

export async function requiredMembers(): Promise<void> {
  // @ts-expect-error path and pattern are required
  await client.globFiles({});
  // @ts-expect-error pattern is required
  await client.globFiles({ path: "/src" });
  // @ts-expect-error path is required
  await client.listDirectory({});
  // @ts-expect-error path and pattern are required
  await client.searchText({ glob: "*.c" });
  // @ts-expect-error to is required
  await client.renamePath({ from: "/a" });
  // @ts-expect-error to is required
  await client.copyPath({ from: "/a" });
  // @ts-expect-error path is required
  await client.makeDirectory({ parents: true });
  // @ts-expect-error path is required
  await client.removePath({ recursive: true });
  // @ts-expect-error id is required
  await client.startTask({ command: "make" });
  // @ts-expect-error not a signal the helper knows
  await client.signalTask("t", "SIGSEGV");
  await client.signalTask("t", "SIGTERM");
  await client.signalTask("t", "TERM");
  await client.globFiles({ path: "/src", pattern: "*.c" });
  await client.listDirectory({ path: "/src" });
}

export async function answersByName(): Promise<void> {
  const info: Info = await client.info();
  const screen: TaskScreen = await client.getTaskScreen("t");
  const status: WatchStatus = await client.watchStatus();
  const made: MkdirResult = await client.makeDirectory({ path: "/a" });
  // @ts-expect-error cpus is a number
  const cpus: string = info.cpus;
  void [screen, status, made, cpus];
}

export async function decodedOutput(): Promise<void> {
  for await (const event of client.streamTaskOutput("t")) {
    const e: TaskStreamEvent = event;
    if (e.type === "output") {
      const bytes: Uint8Array = e.data;
      // @ts-expect-error output data is bytes, not Base64 text
      const text: string = e.data;
      void [bytes, text, e.offset];
    }
  }
}

export function errorParts(err: HelperError<"readFile">): void {
  const code: ErrorCode<"readFile"> | "unexpected_answer" = err.code;
  const status: number = err.status;
  const message: string = err.message;
  // @ts-expect-error not a code of readFile
  const wrong: typeof err.code = "exists";
  void [code, status, message, wrong];
}

export async function attachEvents(): Promise<void> {
  // @ts-expect-error a tunnel's target is a port, a host and port, or a Unix socket
  await client.tunnel("localhost:80");
  for await (const event of client.attach("t", { offset: 10 })) {
    const e: AttachEvent = event;
    if (e.type === "output") {
      const bytes: Uint8Array = e.data;
      // @ts-expect-error output is bytes, not text
      const text: string = e.data;
      void [bytes, text];
    }
  }
}

export async function entryEvents(): Promise<void> {
  for await (const event of client.streamWatchEvents({ since: "cursor" })) {
    if (event.type === "entries") {
      const cursor: string = event.cursor;
      // @ts-expect-error a change's path is text
      const path: number = event.changes[0].path;
      void [cursor, path];
    }
  }
}

export async function uploads(): Promise<void> {
  // @ts-expect-error path is required
  await client.startUpload({ size: 3 });
  // @ts-expect-error a part goes at an offset
  await client.uploadPart("u", "x");
  const result: UploadResult = await client.uploadFile("/a", "text", { partSize: 1 << 20 });
  const extracted: ExtractResult = await client.uploadTree("/a", new Uint8Array());
  // @ts-expect-error exclude is a list of names
  await client.downloadTree("/a", { exclude: "node_modules" });
  void [result, extracted];
}

export async function ports(): Promise<void> {
  for await (const event of client.watchPorts()) {
    const e: PortEvent = event;
    if (e.type === "ports") void e.ports;
    else void e.port.port;
  }
  const attached = client.attach("t");
  // @ts-expect-error not a signal the helper knows
  await attached.signal("SIGSEGV");
  await attached.signal("INT");
}
