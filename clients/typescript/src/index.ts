// A typed client for the pliv-helper API: one method per operation of api/openapi.yaml, named
// after its operationId, the answers typed from the description (schema.ts, generated), errors
// as HelperError, the event streams as streams that subscribe at once and reconnect, and the
// WebSocket routes (attach, tunnel) over the ws package.
import { readFile } from "node:fs/promises";

import type { components, operations } from "./schema.js";
import { type JSONOf, type OkOperation, type Responses } from "./errors.js";
import { TaskAttachment, type AttachOptions } from "./attach.js";
import { errorOfAnswer, openSocket } from "./socket.js";
import { EventStream, type StreamOptions, sseData } from "./stream.js";
import { Tunnel, type TunnelTarget, tunnelQuery } from "./tunnel.js";
import { unixSocketFetch } from "./unix.js";
import { sendParts, type UploadFileOptions, type UploadSource } from "./upload.js";

export type { components, operations, paths } from "./schema.js";
export { type ErrorCode, HelperError } from "./errors.js";
export { EventStream, type StreamOptions } from "./stream.js";
export { unixSocketFetch } from "./unix.js";
export { TaskAttachment, type AttachEvent, type AttachOptions, type AttachOutput } from "./attach.js";
export { Tunnel, type TunnelTarget } from "./tunnel.js";
export type { UploadFileOptions, UploadSource } from "./upload.js";

// The methods whose name is not their operation's operationId: the operation is better known
// by what it does for the caller. Every other operation's method has the operationId's name.
export const methodOf = {
  archiveTree: "downloadTree",
  attachTask: "attach",
  extractTree: "uploadTree",
  openTunnel: "tunnel",
  streamPorts: "watchPorts",
} as const satisfies Partial<Record<keyof operations, keyof HelperClient>>;

// Every schema of the description under its own name.
type Schemas = components["schemas"];
export type ErrorAnswer = Schemas["Error"];
export type Ok = Schemas["Ok"];
export type Hello = Schemas["Hello"];
export type Info = Schemas["Info"];
export type InfoLimits = Schemas["InfoLimits"];
export type SearchTool = Schemas["SearchTool"];
export type ListRequest = Schemas["ListRequest"];
export type DirectoryEntry = Schemas["DirectoryEntry"];
export type DirectoryListing = Schemas["DirectoryListing"];
export type LocatedPath = Schemas["LocatedPath"];
export type StatRequest = Schemas["StatRequest"];
export type StatItem = Schemas["StatItem"];
export type StatResult = Schemas["StatResult"];
export type WriteResult = Schemas["WriteResult"];
export type MkdirRequest = Schemas["MkdirRequest"];
export type MkdirResult = Schemas["MkdirResult"];
export type RemoveRequest = Schemas["RemoveRequest"];
export type RemoveResult = Schemas["RemoveResult"];
export type RenameRequest = Schemas["RenameRequest"];
export type RenameResult = Schemas["RenameResult"];
export type CopyRequest = Schemas["CopyRequest"];
export type CopyResult = Schemas["CopyResult"];
export type HashItem = Schemas["HashItem"];
export type HashResult = Schemas["HashResult"];
export type GlobRequest = Schemas["GlobRequest"];
export type GlobResult = Schemas["GlobResult"];
export type SearchBackend = Schemas["SearchBackend"];
export type SearchRequest = Schemas["SearchRequest"];
export type SearchLine = Schemas["SearchLine"];
export type SearchMatch = Schemas["SearchMatch"];
export type SearchResult = Schemas["SearchResult"];
export type TaskState = Schemas["TaskState"];
export type Task = Schemas["Task"];
export type TaskRequest = Schemas["TaskRequest"];
export type TerminalSize = Schemas["TerminalSize"];
export type SignalRequest = Schemas["SignalRequest"];
export type InputWritten = Schemas["InputWritten"];
export type TaskScreen = Schemas["TaskScreen"];
export type TaskList = Schemas["TaskList"];
export type TaskStarted = Schemas["TaskStarted"];
export type TaskAnswer = Schemas["TaskAnswer"];
export type TaskOutputEvent = Schemas["TaskOutputEvent"];
export type TaskGapEvent = Schemas["TaskGapEvent"];
export type TaskExitEvent = Schemas["TaskExitEvent"];
export type TaskEvent = Schemas["TaskEvent"];
export type WatchRequest = Schemas["WatchRequest"];
export type WatchResult = Schemas["WatchResult"];
export type WatchSetStatus = Schemas["WatchSetStatus"];
export type WatchStatus = Schemas["WatchStatus"];
export type WatchChangeEvent = Schemas["WatchChangeEvent"];
export type WatchResetEvent = Schemas["WatchResetEvent"];
export type WatchEvent = Schemas["WatchEvent"];
export type Port = Schemas["Port"];
export type PortList = Schemas["PortList"];
export type WatchEntryChange = Schemas["WatchEntryChange"];
export type WatchEntriesEvent = Schemas["WatchEntriesEvent"];
export type UploadRequest = Schemas["UploadRequest"];
export type UploadPosition = Schemas["UploadPosition"];
export type Upload = Schemas["Upload"];
export type UploadConflict = Schemas["UploadConflict"];
export type UploadResult = Schemas["UploadResult"];
export type ExtractResult = Schemas["ExtractResult"];
export type PortsEvent = Schemas["PortsEvent"];
export type PortChangeEvent = Schemas["PortChangeEvent"];
export type PortEvent = Schemas["PortEvent"];
export type AttachAttached = Schemas["AttachAttached"];
export type AttachGap = Schemas["AttachGap"];
export type AttachError = Schemas["AttachError"];
export type AttachMessage = Schemas["AttachMessage"];
export type AttachCommand = Schemas["AttachCommand"];

// A signal name as /signal takes it: with or without "SIG" in front.
export type SignalName = SignalRequest["signal"];

// An output event as the task stream gives it: the bytes decoded, the absolute offset kept.
export interface TaskOutput {
  type: "output";
  offset: number;
  data: Uint8Array;
}
export type TaskStreamEvent = TaskOutput | TaskGapEvent | TaskExitEvent;

// Made by the client, not the helper: the watch stream was reconnected, and changes published
// while it was away are not known, so set `id` (`*`: every set) should be listed again (as after
// a reset). Entry sets need none once an entries event was received: the stream resumes from
// its cursor, and only the sets without entries are reset.
export interface WatchReconnected {
  type: "reset";
  id: string;
  reason: "reconnected";
}
export type WatchStreamEvent = WatchEvent | WatchReconnected;

// What a run file holds: the helper's pid and version, and where it listens (a TCP port on
// 127.0.0.1, or a Unix socket). Spread it into HelperClientOptions with the token.
export interface RunFile {
  pid: number;
  version: string;
  port?: number;
  socketPath?: string;
  // http://127.0.0.1:PORT, or http://localhost for a socket (the requests go to socketPath).
  baseUrl: string;
}

// Reads the run file a helper writes at start-up (--run-file), of either mode.
export async function discover(runFile: string): Promise<RunFile> {
  const info = JSON.parse(await readFile(runFile, "utf8")) as { port?: unknown; socket?: unknown; pid?: unknown; version?: unknown };
  if (typeof info.pid !== "number" || typeof info.version !== "string")
    throw new Error(`${runFile}: not a helper run file`);
  if (typeof info.port === "number")
    return { pid: info.pid, version: info.version, port: info.port, baseUrl: `http://127.0.0.1:${info.port}` };
  if (typeof info.socket === "string" && info.socket !== "")
    return { pid: info.pid, version: info.version, socketPath: info.socket, baseUrl: "http://localhost" };
  throw new Error(`${runFile}: not a helper run file`);
}

export interface HelperClientOptions {
  // http://127.0.0.1:PORT; with socketPath it only fills the requests' Host (default http://localhost).
  baseUrl?: string;
  // The helper's Unix socket (--socket); the requests then go through node:http over it.
  socketPath?: string;
  token: string;
  // The fetch to use (default: the global one, or one over socketPath).
  fetch?: typeof fetch;
  // Sent as Accept-Language with every request: "en" gets the helper's messages in English.
  language?: string;
}

export interface WatchStreamOptions extends StreamOptions {
  // The cursor of the last entries event received earlier: the stream replays what came after.
  since?: string;
}

export interface TreeOptions {
  // Directory names (not paths) left out wherever they occur.
  exclude?: string[];
}

export interface ExtractOptions {
  // The archive's compression, sent as Content-Encoding.
  encoding?: "zstd" | "gzip";
}

// What an archive to extract can be: its bytes, or a stream of them (sent as it comes).
export type ArchiveSource = Uint8Array | ReadableStream<Uint8Array> | AsyncIterable<Uint8Array>;

export interface TaskStreamOptions extends StreamOptions {
  // The absolute byte offset to start from (default 0).
  offset?: number;
}

export interface ReadRange {
  offset?: number;
  length?: number;
}

export interface WriteOptions {
  // Create missing parent directories first.
  parents?: boolean;
  // Write only if the target's content has this SHA-256 (hex), or with "absent" only if there
  // is no target; otherwise HelperError 412 precondition_failed. The answer then has sha256.
  ifMatch?: string;
}

export interface InputOptions {
  // Close the task's standard input pipe after the data (tasks started with stdin).
  close?: boolean;
}

export class HelperClient {
  readonly baseUrl: string;
  private readonly token: string;
  private readonly fetch: typeof fetch;
  private readonly socketPath: string | undefined;
  private readonly language: string | undefined;

  constructor(options: HelperClientOptions) {
    if (options.baseUrl === undefined && options.socketPath === undefined)
      throw new TypeError("HelperClient needs a baseUrl or a socketPath");
    this.baseUrl = (options.baseUrl ?? "http://localhost").replace(/\/+$/, "");
    this.token = options.token;
    this.socketPath = options.socketPath;
    this.language = options.language;
    this.fetch = options.fetch ?? (options.socketPath !== undefined ? unixSocketFetch(options.socketPath) : globalThis.fetch);
  }

  // --- service

  hello(): Promise<Hello> {
    return this.json<"hello">("GET", "/v1/hello");
  }

  heartbeat(): Promise<Ok> {
    return this.json<"heartbeat">("GET", "/v1/heartbeat");
  }

  info(): Promise<Info> {
    return this.json<"info">("GET", "/v1/info");
  }

  // --- files

  listDirectory(body: ListRequest): Promise<DirectoryListing | LocatedPath> {
    return this.json<"listDirectory">("POST", "/v1/fs/list", { body });
  }

  // With `details`, each item of a path that exists also has type, mode, owner, links,
  // nanosecond time and, for a link, its target.
  statPaths(paths: string[], options: { details?: boolean } = {}): Promise<StatResult> {
    return this.json<"statPaths">("POST", "/v1/fs/stat", { body: { paths, ...options } });
  }

  // The file's bytes (whole, or `length` bytes from `offset`) and the whole file's size.
  async readFile(path: string, range: ReadRange = {}): Promise<{ data: Uint8Array; fileSize: number }> {
    const res = await this.send<"readFile">("GET", "/v1/fs/read", { query: { path, ...range } });
    const fileSize = Number(res.headers.get("x-pliv-file-size"));
    return { data: new Uint8Array(await res.arrayBuffer()), fileSize };
  }

  // Replaces the file atomically with `data`.
  writeFile(path: string, data: Uint8Array | string, options: WriteOptions = {}): Promise<WriteResult> {
    const query: Record<string, string> = { path };
    if (options.parents) query.parents = "1";
    if (options.ifMatch !== undefined) query.ifMatch = options.ifMatch;
    return this.json<"writeFile">("POST", "/v1/fs/write", { query, raw: data });
  }

  makeDirectory(body: MkdirRequest): Promise<MkdirResult> {
    return this.json<"makeDirectory">("POST", "/v1/fs/mkdir", { body });
  }

  removePath(body: RemoveRequest): Promise<RemoveResult> {
    return this.json<"removePath">("POST", "/v1/fs/remove", { body });
  }

  renamePath(body: RenameRequest): Promise<RenameResult> {
    return this.json<"renamePath">("POST", "/v1/fs/rename", { body });
  }

  copyPath(body: CopyRequest): Promise<CopyResult> {
    return this.json<"copyPath">("POST", "/v1/fs/copy", { body });
  }

  hashPaths(paths: string[]): Promise<HashResult> {
    return this.json<"hashPaths">("POST", "/v1/fs/hash", { body: { paths } });
  }

  globFiles(body: GlobRequest): Promise<GlobResult> {
    return this.json<"globFiles">("POST", "/v1/fs/glob", { body });
  }

  searchText(body: SearchRequest): Promise<SearchResult> {
    return this.json<"searchText">("POST", "/v1/fs/search", { body });
  }

  // --- resumable uploads

  startUpload(body: UploadRequest): Promise<UploadPosition> {
    return this.json<"startUpload">("POST", "/v1/fs/upload", { body });
  }

  getUpload(id: string): Promise<Upload> {
    return this.json<"getUpload">("GET", uploadPath(id));
  }

  // Appends `data` at `offset`, which must be where the upload stands (else HelperError 409
  // offset_mismatch, whose `answer.offset` says where).
  uploadPart(id: string, offset: number, data: Uint8Array | string): Promise<UploadPosition> {
    return this.json<"uploadPart">("POST", uploadPath(id), { query: { offset }, raw: data });
  }

  commitUpload(id: string): Promise<UploadResult> {
    return this.json<"commitUpload">("POST", uploadPath(id, "/commit"));
  }

  deleteUpload(id: string): Promise<Ok> {
    return this.json<"deleteUpload">("DELETE", uploadPath(id));
  }

  // Uploads `source` to `path` in parts and commits it; the target is untouched until then. A
  // part cut off by a dropped connection is sent again from where the helper stands, by itself;
  // with `resume` (an upload's id) an upload begun earlier goes on.
  async uploadFile(path: string, source: UploadSource, options: UploadFileOptions = {}): Promise<UploadResult> {
    let id = options.resume;
    let offset = 0;
    if (id === undefined) {
      const { size, sha256, ifMatch, parents } = options;
      id = (await this.startUpload({ path, size, sha256, ifMatch, parents })).upload;
      options.onUpload?.(id);
    } else {
      const upload = await this.getUpload(id);
      if (upload.path !== path) throw new Error(`upload ${id} is for ${upload.path}, not ${path}`);
      offset = upload.offset;
    }
    const calls = {
      position: (upload: string) => this.getUpload(upload),
      part: (upload: string, at: number, data: Uint8Array) => this.uploadPart(upload, at, data),
    };
    await sendParts(calls, id, offset, source, options);
    return this.commitUpload(id);
  }

  // --- trees

  // The tree below directory `path` as a tar archive, streamed (GET /v1/fs/archive). An archive
  // cut off by an error on the helper's side ends the stream with an error, never short.
  async downloadTree(path: string, options: TreeOptions = {}): Promise<ReadableStream<Uint8Array>> {
    const res = await this.send<"archiveTree">("GET", "/v1/fs/archive", { query: { path, exclude: options.exclude } });
    return res.body ?? new ReadableStream<Uint8Array>({ start: (c) => c.close() });
  }

  // Writes the tree of a tar archive below directory `path` (POST /v1/fs/extract): into a new
  // directory all or nothing, never through a symbolic link.
  uploadTree(path: string, archive: ArchiveSource, options: ExtractOptions = {}): Promise<ExtractResult> {
    const headers: Record<string, string> = { "Content-Type": "application/x-tar" };
    if (options.encoding !== undefined) headers["Content-Encoding"] = options.encoding;
    return this.json<"extractTree">("POST", "/v1/fs/extract", { query: { path }, stream: archive, headers });
  }

  // --- tasks

  listTasks(): Promise<TaskList> {
    return this.json<"listTasks">("GET", "/v1/tasks");
  }

  startTask(body: TaskRequest): Promise<TaskStarted> {
    return this.json<"startTask">("POST", "/v1/tasks", { body });
  }

  getTask(id: string): Promise<TaskAnswer> {
    return this.json<"getTask">("GET", taskPath(id));
  }

  // Forgets an ended task, freeing its id (HelperError 409 still_running otherwise).
  forgetTask(id: string): Promise<Ok> {
    return this.json<"forgetTask">("DELETE", taskPath(id));
  }

  cancelTask(id: string): Promise<TaskAnswer> {
    return this.json<"cancelTask">("POST", taskPath(id, "/cancel"));
  }

  // Writes `data` to the task's terminal or standard input pipe.
  writeTaskInput(id: string, data: Uint8Array | string, options: InputOptions = {}): Promise<InputWritten> {
    const query: Record<string, string> = {};
    if (options.close) query.close = "1";
    return this.json<"writeTaskInput">("POST", taskPath(id, "/input"), { query, raw: data });
  }

  resizeTaskTerminal(id: string, size: TerminalSize): Promise<TaskAnswer> {
    return this.json<"resizeTaskTerminal">("POST", taskPath(id, "/resize"), { body: size });
  }

  signalTask(id: string, signal: SignalName): Promise<Ok> {
    return this.json<"signalTask">("POST", taskPath(id, "/signal"), { body: { signal } });
  }

  // The terminal's screen; with `ansi`, also the bytes that redraw it (Base64 in `data`).
  getTaskScreen(id: string, options: { ansi?: boolean } = {}): Promise<TaskScreen> {
    return this.json<"getTaskScreen">("GET", taskPath(id, "/screen"), { query: { format: options.ansi ? "ansi" : undefined } });
  }

  // The task's output from `offset` until its exit event, subscribed at once. A connection
  // that ends early is reopened by itself at the offset after the last byte received, so no
  // byte is lost or repeated. Aborting (signal or close()) ends the iteration quietly.
  streamTaskOutput(id: string, options: TaskStreamOptions = {}): EventStream<TaskStreamEvent> {
    let offset = options.offset ?? 0;
    return new EventStream<TaskStreamEvent>(options, async (signal, opened, emit) => {
      const res = await this.send<"streamTaskOutput">("GET", taskPath(id, "/stream"), { query: { offset }, signal });
      opened();
      for await (const data of sseData(res, signal)) {
        const event = JSON.parse(data) as TaskEvent;
        if (event.type === "output") {
          const bytes = new Uint8Array(Buffer.from(event.data, "base64"));
          offset = event.offset + bytes.length;
          await emit({ type: "output", offset: event.offset, data: bytes });
        } else {
          if (event.type === "gap") offset = event.offset + event.bytes;
          await emit(event);
          if (event.type === "exit") return "end";
        }
      }
      return "cut";
    });
  }

  // The task over its WebSocket (GET /v1/tasks/{id}/attach): output from `offset` as bytes, and
  // input and commands the other way. A dropped connection is reopened by itself from the
  // offset after the last byte received; the iteration ends after the exit event.
  attach(id: string, options: AttachOptions = {}): TaskAttachment {
    return new TaskAttachment((offset, signal) => openSocket(this.target(), taskPath(id, "/attach"), { offset }, signal), options);
  }

  // --- watch

  setWatch(body: WatchRequest): Promise<WatchResult> {
    return this.json<"setWatch">("POST", "/v1/watch", { body });
  }

  // Forgets watch set `id`; without an id the helper forgets nothing and answers ok all the same.
  forgetWatch(id?: string): Promise<Ok> {
    return this.json<"forgetWatch">("DELETE", "/v1/watch", { query: { id } });
  }

  watchStatus(): Promise<WatchStatus> {
    return this.json<"watchStatus">("GET", "/v1/watch/status");
  }

  // Every watch set's events, subscribed at once: once `ready` resolves, no change is missed.
  // A cut connection is reopened by itself. Once an entries event was received, the stream
  // resumes from its cursor (`since`), so entry sets lose and repeat nothing, and a
  // WatchReconnected event comes for each set without entries, whose changes are not kept;
  // before that, one WatchReconnected for every set (`*`). The helper's own `history` reset
  // says the cursor could not be resumed from: list again.
  streamWatchEvents(options: WatchStreamOptions = {}): EventStream<WatchStreamEvent> {
    let cursor = options.since;
    let connections = 0;
    return new EventStream<WatchStreamEvent>(options, async (signal, opened, emit) => {
      const resumed = cursor !== undefined && connections > 0;
      const res = await this.send<"streamWatchEvents">("GET", "/v1/watch", { query: { since: cursor }, signal });
      opened();
      if (connections++ > 0) {
        if (!resumed) {
          await emit({ type: "reset", id: "*", reason: "reconnected" }, false);
        } else {
          for (const set of (await this.watchStatus()).sets)
            if (set.entries !== true) await emit({ type: "reset", id: set.id, reason: "reconnected" }, false);
        }
      }
      for await (const data of sseData(res, signal)) {
        const event = JSON.parse(data) as WatchEvent;
        if (event.type === "entries") cursor = event.cursor;
        await emit(event);
      }
      return "cut";
    });
  }

  // --- ports

  listPorts(): Promise<PortList> {
    return this.json<"listPorts">("GET", "/v1/ports");
  }

  // The listening ports as they open and close (GET /v1/ports/stream): a `ports` event with
  // all of them first, then `opened` and `closed`. A reconnect starts with a new `ports` event,
  // so nothing is missed.
  watchPorts(options: StreamOptions = {}): EventStream<PortEvent> {
    return new EventStream<PortEvent>(options, async (signal, opened, emit) => {
      const res = await this.send<"streamPorts">("GET", "/v1/ports/stream", { signal });
      opened();
      for await (const data of sseData(res, signal)) await emit(JSON.parse(data) as PortEvent);
      return "cut";
    });
  }

  // A connection to `target` on the helper's host through the helper (GET /v1/tunnel), as a
  // duplex stream. The helper connects first: a refused connection is HelperError 502
  // connect_failed. A tunnel is one connection; it is not reopened when it drops.
  async tunnel(target: TunnelTarget, options: { signal?: AbortSignal } = {}): Promise<Tunnel> {
    return new Tunnel(await openSocket(this.target(), "/v1/tunnel", tunnelQuery(target), options.signal));
  }

  private target() {
    return { baseUrl: this.baseUrl, socketPath: this.socketPath, token: this.token, language: this.language };
  }

  private async json<Op extends OkOperation>(
    method: string,
    path: string,
    request: Request = {},
  ): Promise<JSONOf<Responses<Op>[200]>> {
    const res = await this.send<Op>(method, path, request);
    return (await res.json()) as JSONOf<Responses<Op>[200]>;
  }

  // The answer when it is a success; a HelperError otherwise.
  private async send<Op extends keyof operations>(method: string, path: string, request: Request): Promise<Response> {
    const url = new URL(this.baseUrl + path);
    for (const [k, v] of Object.entries(request.query ?? {}))
      for (const one of Array.isArray(v) ? v : v === undefined ? [] : [v]) url.searchParams.append(k, String(one));
    const headers: Record<string, string> = { Authorization: `Bearer ${this.token}` };
    if (this.language !== undefined) headers["Accept-Language"] = this.language;
    let body: string | Uint8Array | ReadableStream<Uint8Array> | undefined;
    if (request.body !== undefined) {
      headers["Content-Type"] = "application/json";
      body = JSON.stringify(request.body);
    } else if (request.raw !== undefined) {
      headers["Content-Type"] = "application/octet-stream";
      body = request.raw;
    } else if (request.stream !== undefined) {
      body = request.stream instanceof Uint8Array || request.stream instanceof ReadableStream
        ? request.stream
        : ReadableStream.from(request.stream);
    }
    Object.assign(headers, request.headers);
    // A streamed body goes out as it comes (fetch wants to be told so).
    const init: RequestInit & { duplex?: "half" } = { method, headers, body, signal: request.signal };
    if (body instanceof ReadableStream) init.duplex = "half";
    const res = await this.fetch(url, init);
    if (res.status === 200) return res;
    throw errorOfAnswer<Op>(res.status, await res.text());
  }
}

interface Request {
  query?: Record<string, string | number | string[] | undefined>;
  body?: unknown;
  raw?: Uint8Array | string;
  stream?: ArchiveSource;
  headers?: Record<string, string>;
  signal?: AbortSignal;
}

function uploadPath(id: string, sub = ""): string {
  return `/v1/fs/upload/${encodeURIComponent(id)}${sub}`;
}

function taskPath(id: string, sub = ""): string {
  return `/v1/tasks/${encodeURIComponent(id)}${sub}`;
}
