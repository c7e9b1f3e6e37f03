// A typed client for the pliv-helper API: one method per operation of api/openapi.yaml, named
// after its operationId, the answers typed from the description (schema.ts, generated), errors
// as HelperError, the event streams as streams that subscribe at once and reconnect, and the
// WebSocket routes (attach, tunnel) over the ws package.
import { readFile } from "node:fs/promises";
import { TaskAttachment } from "./attach.js";
import { errorOfAnswer, openSocket } from "./socket.js";
import { EventStream, sseData } from "./stream.js";
import { Tunnel, tunnelQuery } from "./tunnel.js";
import { unixSocketFetch } from "./unix.js";
import { sendParts } from "./upload.js";
export { HelperError } from "./errors.js";
export { EventStream } from "./stream.js";
export { unixSocketFetch } from "./unix.js";
export { TaskAttachment } from "./attach.js";
export { Tunnel } from "./tunnel.js";
// The methods whose name is not their operation's operationId: the operation is better known
// by what it does for the caller. Every other operation's method has the operationId's name.
export const methodOf = {
    archiveTree: "downloadTree",
    attachTask: "attach",
    extractTree: "uploadTree",
    openTunnel: "tunnel",
    streamPorts: "watchPorts",
};
// Reads the run file a helper writes at start-up (--run-file), of either mode.
export async function discover(runFile) {
    const info = JSON.parse(await readFile(runFile, "utf8"));
    if (typeof info.pid !== "number" || typeof info.version !== "string")
        throw new Error(`${runFile}: not a helper run file`);
    if (typeof info.port === "number")
        return { pid: info.pid, version: info.version, port: info.port, baseUrl: `http://127.0.0.1:${info.port}` };
    if (typeof info.socket === "string" && info.socket !== "")
        return { pid: info.pid, version: info.version, socketPath: info.socket, baseUrl: "http://localhost" };
    throw new Error(`${runFile}: not a helper run file`);
}
export class HelperClient {
    baseUrl;
    token;
    fetch;
    socketPath;
    language;
    constructor(options) {
        if (options.baseUrl === undefined && options.socketPath === undefined)
            throw new TypeError("HelperClient needs a baseUrl or a socketPath");
        this.baseUrl = (options.baseUrl ?? "http://localhost").replace(/\/+$/, "");
        this.token = options.token;
        this.socketPath = options.socketPath;
        this.language = options.language;
        this.fetch = options.fetch ?? (options.socketPath !== undefined ? unixSocketFetch(options.socketPath) : globalThis.fetch);
    }
    // --- service
    hello() {
        return this.json("GET", "/v1/hello");
    }
    heartbeat() {
        return this.json("GET", "/v1/heartbeat");
    }
    info() {
        return this.json("GET", "/v1/info");
    }
    // --- files
    listDirectory(body) {
        return this.json("POST", "/v1/fs/list", { body });
    }
    // With `details`, each item of a path that exists also has type, mode, owner, links,
    // nanosecond time and, for a link, its target.
    statPaths(paths, options = {}) {
        return this.json("POST", "/v1/fs/stat", { body: { paths, ...options } });
    }
    // The file's bytes (whole, or `length` bytes from `offset`) and the whole file's size.
    async readFile(path, range = {}) {
        const res = await this.send("GET", "/v1/fs/read", { query: { path, ...range } });
        const fileSize = Number(res.headers.get("x-pliv-file-size"));
        return { data: new Uint8Array(await res.arrayBuffer()), fileSize };
    }
    // Replaces the file atomically with `data`.
    writeFile(path, data, options = {}) {
        const query = { path };
        if (options.parents)
            query.parents = "1";
        if (options.ifMatch !== undefined)
            query.ifMatch = options.ifMatch;
        return this.json("POST", "/v1/fs/write", { query, raw: data });
    }
    makeDirectory(body) {
        return this.json("POST", "/v1/fs/mkdir", { body });
    }
    removePath(body) {
        return this.json("POST", "/v1/fs/remove", { body });
    }
    renamePath(body) {
        return this.json("POST", "/v1/fs/rename", { body });
    }
    copyPath(body) {
        return this.json("POST", "/v1/fs/copy", { body });
    }
    hashPaths(paths) {
        return this.json("POST", "/v1/fs/hash", { body: { paths } });
    }
    globFiles(body) {
        return this.json("POST", "/v1/fs/glob", { body });
    }
    searchText(body) {
        return this.json("POST", "/v1/fs/search", { body });
    }
    // --- resumable uploads
    startUpload(body) {
        return this.json("POST", "/v1/fs/upload", { body });
    }
    getUpload(id) {
        return this.json("GET", uploadPath(id));
    }
    // Appends `data` at `offset`, which must be where the upload stands (else HelperError 409
    // offset_mismatch, whose `answer.offset` says where).
    uploadPart(id, offset, data) {
        return this.json("POST", uploadPath(id), { query: { offset }, raw: data });
    }
    commitUpload(id) {
        return this.json("POST", uploadPath(id, "/commit"));
    }
    deleteUpload(id) {
        return this.json("DELETE", uploadPath(id));
    }
    // Uploads `source` to `path` in parts and commits it; the target is untouched until then. A
    // part cut off by a dropped connection is sent again from where the helper stands, by itself;
    // with `resume` (an upload's id) an upload begun earlier goes on.
    async uploadFile(path, source, options = {}) {
        let id = options.resume;
        let offset = 0;
        if (id === undefined) {
            const { size, sha256, ifMatch, parents } = options;
            id = (await this.startUpload({ path, size, sha256, ifMatch, parents })).upload;
            options.onUpload?.(id);
        }
        else {
            const upload = await this.getUpload(id);
            if (upload.path !== path)
                throw new Error(`upload ${id} is for ${upload.path}, not ${path}`);
            offset = upload.offset;
        }
        const calls = {
            position: (upload) => this.getUpload(upload),
            part: (upload, at, data) => this.uploadPart(upload, at, data),
        };
        await sendParts(calls, id, offset, source, options);
        return this.commitUpload(id);
    }
    // --- trees
    // The tree below directory `path` as a tar archive, streamed (GET /v1/fs/archive). An archive
    // cut off by an error on the helper's side ends the stream with an error, never short.
    async downloadTree(path, options = {}) {
        const res = await this.send("GET", "/v1/fs/archive", { query: { path, exclude: options.exclude } });
        return res.body ?? new ReadableStream({ start: (c) => c.close() });
    }
    // Writes the tree of a tar archive below directory `path` (POST /v1/fs/extract): into a new
    // directory all or nothing, never through a symbolic link.
    uploadTree(path, archive, options = {}) {
        const headers = { "Content-Type": "application/x-tar" };
        if (options.encoding !== undefined)
            headers["Content-Encoding"] = options.encoding;
        return this.json("POST", "/v1/fs/extract", { query: { path }, stream: archive, headers });
    }
    // --- tasks
    listTasks() {
        return this.json("GET", "/v1/tasks");
    }
    startTask(body) {
        return this.json("POST", "/v1/tasks", { body });
    }
    getTask(id) {
        return this.json("GET", taskPath(id));
    }
    // Forgets an ended task, freeing its id (HelperError 409 still_running otherwise).
    forgetTask(id) {
        return this.json("DELETE", taskPath(id));
    }
    cancelTask(id) {
        return this.json("POST", taskPath(id, "/cancel"));
    }
    // Writes `data` to the task's terminal or standard input pipe.
    writeTaskInput(id, data, options = {}) {
        const query = {};
        if (options.close)
            query.close = "1";
        return this.json("POST", taskPath(id, "/input"), { query, raw: data });
    }
    resizeTaskTerminal(id, size) {
        return this.json("POST", taskPath(id, "/resize"), { body: size });
    }
    signalTask(id, signal) {
        return this.json("POST", taskPath(id, "/signal"), { body: { signal } });
    }
    // The terminal's screen; with `ansi`, also the bytes that redraw it (Base64 in `data`).
    getTaskScreen(id, options = {}) {
        return this.json("GET", taskPath(id, "/screen"), { query: { format: options.ansi ? "ansi" : undefined } });
    }
    // The task's output from `offset` until its exit event, subscribed at once. A connection
    // that ends early is reopened by itself at the offset after the last byte received, so no
    // byte is lost or repeated. Aborting (signal or close()) ends the iteration quietly.
    streamTaskOutput(id, options = {}) {
        let offset = options.offset ?? 0;
        return new EventStream(options, async (signal, opened, emit) => {
            const res = await this.send("GET", taskPath(id, "/stream"), { query: { offset }, signal });
            opened();
            for await (const data of sseData(res, signal)) {
                const event = JSON.parse(data);
                if (event.type === "output") {
                    const bytes = new Uint8Array(Buffer.from(event.data, "base64"));
                    offset = event.offset + bytes.length;
                    await emit({ type: "output", offset: event.offset, data: bytes });
                }
                else {
                    if (event.type === "gap")
                        offset = event.offset + event.bytes;
                    await emit(event);
                    if (event.type === "exit")
                        return "end";
                }
            }
            return "cut";
        });
    }
    // The task over its WebSocket (GET /v1/tasks/{id}/attach): output from `offset` as bytes, and
    // input and commands the other way. A dropped connection is reopened by itself from the
    // offset after the last byte received; the iteration ends after the exit event.
    attach(id, options = {}) {
        return new TaskAttachment((offset, signal) => openSocket(this.target(), taskPath(id, "/attach"), { offset }, signal), options);
    }
    // --- watch
    setWatch(body) {
        return this.json("POST", "/v1/watch", { body });
    }
    // Forgets watch set `id`; without an id the helper forgets nothing and answers ok all the same.
    forgetWatch(id) {
        return this.json("DELETE", "/v1/watch", { query: { id } });
    }
    watchStatus() {
        return this.json("GET", "/v1/watch/status");
    }
    // Every watch set's events, subscribed at once: once `ready` resolves, no change is missed.
    // A cut connection is reopened by itself. Once an entries event was received, the stream
    // resumes from its cursor (`since`), so entry sets lose and repeat nothing, and a
    // WatchReconnected event comes for each set without entries, whose changes are not kept;
    // before that, one WatchReconnected for every set (`*`). The helper's own `history` reset
    // says the cursor could not be resumed from: list again.
    streamWatchEvents(options = {}) {
        let cursor = options.since;
        let connections = 0;
        return new EventStream(options, async (signal, opened, emit) => {
            const resumed = cursor !== undefined && connections > 0;
            const res = await this.send("GET", "/v1/watch", { query: { since: cursor }, signal });
            opened();
            if (connections++ > 0) {
                if (!resumed) {
                    await emit({ type: "reset", id: "*", reason: "reconnected" }, false);
                }
                else {
                    for (const set of (await this.watchStatus()).sets)
                        if (set.entries !== true)
                            await emit({ type: "reset", id: set.id, reason: "reconnected" }, false);
                }
            }
            for await (const data of sseData(res, signal)) {
                const event = JSON.parse(data);
                if (event.type === "entries")
                    cursor = event.cursor;
                await emit(event);
            }
            return "cut";
        });
    }
    // --- ports
    listPorts() {
        return this.json("GET", "/v1/ports");
    }
    // The listening ports as they open and close (GET /v1/ports/stream): a `ports` event with
    // all of them first, then `opened` and `closed`. A reconnect starts with a new `ports` event,
    // so nothing is missed.
    watchPorts(options = {}) {
        return new EventStream(options, async (signal, opened, emit) => {
            const res = await this.send("GET", "/v1/ports/stream", { signal });
            opened();
            for await (const data of sseData(res, signal))
                await emit(JSON.parse(data));
            return "cut";
        });
    }
    // A connection to `target` on the helper's host through the helper (GET /v1/tunnel), as a
    // duplex stream. The helper connects first: a refused connection is HelperError 502
    // connect_failed. A tunnel is one connection; it is not reopened when it drops.
    async tunnel(target, options = {}) {
        return new Tunnel(await openSocket(this.target(), "/v1/tunnel", tunnelQuery(target), options.signal));
    }
    target() {
        return { baseUrl: this.baseUrl, socketPath: this.socketPath, token: this.token, language: this.language };
    }
    async json(method, path, request = {}) {
        const res = await this.send(method, path, request);
        return (await res.json());
    }
    // The answer when it is a success; a HelperError otherwise.
    async send(method, path, request) {
        const url = new URL(this.baseUrl + path);
        for (const [k, v] of Object.entries(request.query ?? {}))
            for (const one of Array.isArray(v) ? v : v === undefined ? [] : [v])
                url.searchParams.append(k, String(one));
        const headers = { Authorization: `Bearer ${this.token}` };
        if (this.language !== undefined)
            headers["Accept-Language"] = this.language;
        let body;
        if (request.body !== undefined) {
            headers["Content-Type"] = "application/json";
            body = JSON.stringify(request.body);
        }
        else if (request.raw !== undefined) {
            headers["Content-Type"] = "application/octet-stream";
            body = request.raw;
        }
        else if (request.stream !== undefined) {
            body = request.stream instanceof Uint8Array || request.stream instanceof ReadableStream
                ? request.stream
                : ReadableStream.from(request.stream);
        }
        Object.assign(headers, request.headers);
        // A streamed body goes out as it comes (fetch wants to be told so).
        const init = { method, headers, body, signal: request.signal };
        if (body instanceof ReadableStream)
            init.duplex = "half";
        const res = await this.fetch(url, init);
        if (res.status === 200)
            return res;
        throw errorOfAnswer(res.status, await res.text());
    }
}
function uploadPath(id, sub = "") {
    return `/v1/fs/upload/${encodeURIComponent(id)}${sub}`;
}
function taskPath(id, sub = "") {
    return `/v1/tasks/${encodeURIComponent(id)}${sub}`;
}
