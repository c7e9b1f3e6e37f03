// A typed client for the pliv-helper API: one method per operation of api/openapi.yaml, the
// answers typed from the description (schema.ts, generated), errors as HelperError, and the two
// event streams as async iterators.
import { readFile } from "node:fs/promises";

import { createParser } from "eventsource-parser";

import type { components, operations } from "./schema.js";

export type { components, operations, paths } from "./schema.js";

type Schemas = components["schemas"];
export type Hello = Schemas["Hello"];
export type Ok = Schemas["Ok"];
export type ListRequest = Schemas["ListRequest"];
export type DirectoryListing = Schemas["DirectoryListing"];
export type LocatedPath = Schemas["LocatedPath"];
export type StatResult = Schemas["StatResult"];
export type WriteResult = Schemas["WriteResult"];
export type GlobRequest = Schemas["GlobRequest"];
export type GlobResult = Schemas["GlobResult"];
export type SearchRequest = Schemas["SearchRequest"];
export type SearchResult = Schemas["SearchResult"];
export type Task = Schemas["Task"];
export type TaskRequest = Schemas["TaskRequest"];
export type TaskList = Schemas["TaskList"];
export type TaskStarted = Schemas["TaskStarted"];
export type TaskAnswer = Schemas["TaskAnswer"];
export type TaskEvent = Schemas["TaskEvent"];
export type TaskOutputEvent = Schemas["TaskOutputEvent"];
export type TaskGapEvent = Schemas["TaskGapEvent"];
export type TaskExitEvent = Schemas["TaskExitEvent"];
export type WatchRequest = Schemas["WatchRequest"];
export type WatchResult = Schemas["WatchResult"];
export type WatchEvent = Schemas["WatchEvent"];
export type PortList = Schemas["PortList"];

type Responses<Op extends keyof operations> = operations[Op]["responses"];
type JSONOf<R> = R extends { content: { "application/json": infer B } } ? B : never;
// The JSON of an operation's 200 answer (a WebSocket route has none: it answers 101).
type Answer<Op extends keyof operations> = Responses<Op> extends { 200: infer R } ? JSONOf<R> : never;
type ErrorStatus<Op extends keyof operations> = Exclude<keyof Responses<Op>, 200>;
type CodeOf<B> = B extends { error?: { code?: infer C } } ? C : never;
// The error codes the description lists for an operation, e.g. ErrorCode<"readFile">.
export type ErrorCode<Op extends keyof operations = keyof operations> = Extract<
  { [S in ErrorStatus<Op>]: CodeOf<JSONOf<Responses<Op>[S]>> }[ErrorStatus<Op>],
  string
>;

// An error answer of the helper ({"error":{"code","message"}}), or an answer that is not what
// the description promises (code "unexpected_answer").
export class HelperError<Op extends keyof operations = keyof operations> extends Error {
  constructor(
    readonly status: number,
    readonly code: ErrorCode<Op> | "unexpected_answer",
    message: string,
  ) {
    super(`${status} ${code}: ${message}`);
    this.name = "HelperError";
  }
}

// What a run file holds, and the base URL it gives.
export interface RunFile {
  port: number;
  pid: number;
  version: string;
  baseUrl: string;
}

// Reads the run file a helper writes at start-up (--run-file).
export async function discover(runFile: string): Promise<RunFile> {
  const info = JSON.parse(await readFile(runFile, "utf8")) as Partial<RunFile>;
  if (typeof info.port !== "number" || typeof info.pid !== "number" || typeof info.version !== "string")
    throw new Error(`${runFile}: not a helper run file`);
  return { port: info.port, pid: info.pid, version: info.version, baseUrl: `http://127.0.0.1:${info.port}` };
}

export interface HelperClientOptions {
  baseUrl: string;
  token: string;
  // The fetch to use (default: the global one).
  fetch?: typeof fetch;
}

export interface StreamOptions {
  signal?: AbortSignal;
}

export interface TaskStreamOptions extends StreamOptions {
  // The absolute byte offset to start from (default 0).
  offset?: number;
  // How many reconnections in a row without progress are tried before giving up (default 5).
  retries?: number;
}

export class HelperClient {
  readonly baseUrl: string;
  private readonly token: string;
  private readonly fetch: typeof fetch;

  constructor(options: HelperClientOptions) {
    this.baseUrl = options.baseUrl.replace(/\/+$/, "");
    this.token = options.token;
    this.fetch = options.fetch ?? globalThis.fetch;
  }

  hello(): Promise<Hello> {
    return this.json<"hello">("GET", "/v1/hello");
  }

  heartbeat(): Promise<Ok> {
    return this.json<"heartbeat">("GET", "/v1/heartbeat");
  }

  listDirectory(body: ListRequest): Promise<DirectoryListing | LocatedPath> {
    return this.json<"listDirectory">("POST", "/v1/fs/list", { body });
  }

  statPaths(paths: string[]): Promise<StatResult> {
    return this.json<"statPaths">("POST", "/v1/fs/stat", { body: { paths } });
  }

  // The file's bytes (whole, or `length` bytes from `offset`) and the whole file's size.
  async readFile(
    path: string,
    range: { offset?: number; length?: number } = {},
  ): Promise<{ data: Uint8Array; fileSize: number }> {
    const res = await this.send<"readFile">("GET", "/v1/fs/read", { query: { path, ...range } });
    const fileSize = Number(res.headers.get("x-pliv-file-size"));
    return { data: new Uint8Array(await res.arrayBuffer()), fileSize };
  }

  // Replaces the file atomically with `data`; `parents` creates missing directories first.
  writeFile(path: string, data: Uint8Array | string, options: { parents?: boolean } = {}): Promise<WriteResult> {
    const query: Record<string, string> = { path };
    if (options.parents) query.parents = "1";
    return this.json<"writeFile">("POST", "/v1/fs/write", { query, raw: data });
  }

  globFiles(body: GlobRequest): Promise<GlobResult> {
    return this.json<"globFiles">("POST", "/v1/fs/glob", { body });
  }

  searchText(body: SearchRequest): Promise<SearchResult> {
    return this.json<"searchText">("POST", "/v1/fs/search", { body });
  }

  listTasks(): Promise<TaskList> {
    return this.json<"listTasks">("GET", "/v1/tasks");
  }

  startTask(body: TaskRequest): Promise<TaskStarted> {
    return this.json<"startTask">("POST", "/v1/tasks", { body });
  }

  getTask(id: string): Promise<TaskAnswer> {
    return this.json<"getTask">("GET", `/v1/tasks/${encodeURIComponent(id)}`);
  }

  cancelTask(id: string): Promise<TaskAnswer> {
    return this.json<"cancelTask">("POST", `/v1/tasks/${encodeURIComponent(id)}/cancel`);
  }

  // The task's output events from `offset` until its exit event. A connection that ends early
  // is reopened at the offset after the last byte received, so no byte is lost or repeated.
  async *streamTaskOutput(id: string, options: TaskStreamOptions = {}): AsyncGenerator<TaskEvent> {
    let offset = options.offset ?? 0;
    let failures = 0;
    const retries = options.retries ?? 5;
    for (;;) {
      let progressed = false;
      try {
        const res = await this.send<"streamTaskOutput">("GET", `/v1/tasks/${encodeURIComponent(id)}/stream`, {
          query: { offset },
          signal: options.signal,
        });
        for await (const data of sseData(res, options.signal)) {
          const event = JSON.parse(data) as TaskEvent;
          if (event.type === "output") offset = event.offset + base64Length(event.data);
          else if (event.type === "gap") offset = event.offset + event.bytes;
          progressed = true;
          yield event;
          if (event.type === "exit") return;
        }
      } catch (err) {
        if (err instanceof HelperError || options.signal?.aborted) throw err;
        if (progressed) failures = 0;
        if (++failures > retries) throw err;
        await new Promise((resolve) => setTimeout(resolve, 50 * 2 ** failures));
        continue;
      }
      // The stream ended without an exit event: the connection was cut; reopen it.
      failures = progressed ? 0 : failures + 1;
      if (failures > retries) throw new HelperError(200, "unexpected_answer", "task stream ended without an exit event");
    }
  }

  setWatch(body: WatchRequest): Promise<WatchResult> {
    return this.json<"setWatch">("POST", "/v1/watch", { body });
  }

  forgetWatch(id: string): Promise<Ok> {
    return this.json<"forgetWatch">("DELETE", "/v1/watch", { query: { id } });
  }

  // Every watch set's change and reset events until `signal` aborts or the connection ends.
  // Events published while no stream is open are not kept: after a reconnection, list again.
  async *streamWatchEvents(options: StreamOptions = {}): AsyncGenerator<WatchEvent> {
    const res = await this.send<"streamWatchEvents">("GET", "/v1/watch", { signal: options.signal });
    for await (const data of sseData(res, options.signal)) yield JSON.parse(data) as WatchEvent;
  }

  listPorts(): Promise<PortList> {
    return this.json<"listPorts">("GET", "/v1/ports");
  }

  private async json<Op extends keyof operations>(
    method: string,
    path: string,
    request: Request = {},
  ): Promise<Answer<Op>> {
    const res = await this.send<Op>(method, path, request);
    return (await res.json()) as Answer<Op>;
  }

  // The answer when it is a success; a HelperError otherwise.
  private async send<Op extends keyof operations>(method: string, path: string, request: Request): Promise<Response> {
    const url = new URL(this.baseUrl + path);
    for (const [k, v] of Object.entries(request.query ?? {})) if (v !== undefined) url.searchParams.set(k, String(v));
    const headers: Record<string, string> = { Authorization: `Bearer ${this.token}` };
    let body: string | Uint8Array | undefined;
    if (request.body !== undefined) {
      headers["Content-Type"] = "application/json";
      body = JSON.stringify(request.body);
    } else if (request.raw !== undefined) {
      headers["Content-Type"] = "application/octet-stream";
      body = request.raw;
    }
    const res = await this.fetch(url, { method, headers, body, signal: request.signal });
    if (res.status === 200) return res;
    const text = await res.text();
    let parsed: { error?: { code?: unknown; message?: unknown } } | undefined;
    try {
      parsed = JSON.parse(text);
    } catch {
      parsed = undefined;
    }
    const code = parsed?.error?.code;
    if (typeof code === "string" && typeof parsed?.error?.message === "string")
      throw new HelperError<Op>(res.status, code as ErrorCode<Op>, parsed.error.message);
    throw new HelperError<Op>(res.status, "unexpected_answer", text.trim());
  }
}

interface Request {
  query?: Record<string, string | number | undefined>;
  body?: unknown;
  raw?: Uint8Array | string;
  signal?: AbortSignal;
}

// The data of each event of an event-stream answer, in order. Comments (keep-alives) are
// skipped; a frame cut off by the end of the connection is dropped.
async function* sseData(res: Response, signal?: AbortSignal): AsyncGenerator<string> {
  if (!res.body || !(res.headers.get("content-type") ?? "").startsWith("text/event-stream"))
    throw new HelperError(res.status, "unexpected_answer", "not an event stream");
  const ready: string[] = [];
  const parser = createParser({ onEvent: (event) => ready.push(event.data) });
  const decoder = new TextDecoder();
  const reader = res.body.getReader();
  try {
    for (;;) {
      if (signal?.aborted) return;
      const { done, value } = await reader.read();
      if (done) return;
      parser.feed(decoder.decode(value, { stream: true }));
      while (ready.length > 0) yield ready.shift()!;
    }
  } finally {
    reader.cancel().catch(() => {});
  }
}

// The number of bytes that a padded Base64 text decodes to.
function base64Length(text: string): number {
  const padding = text.endsWith("==") ? 2 : text.endsWith("=") ? 1 : 0;
  return (text.length / 4) * 3 - padding;
}
