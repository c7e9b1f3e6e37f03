// The event streams: subscribed when made, open or not as `ready` tells, reconnected by
// themselves, ended quietly by an abort, iterated with for await.
import { HelperError } from "./errors.js";
const highWater = 64;
export class EventStream {
    // Resolves when the first connection is open; rejects when the stream fails or is closed
    // before that.
    ready;
    // Resolves when the stream is over: complete, failed or closed.
    ended;
    controller = new AbortController();
    queue = [];
    waiting = [];
    room;
    connected = false;
    finished = false;
    failure;
    constructor(options, connect) {
        let resolveReady;
        let rejectReady;
        this.ready = new Promise((resolve, reject) => {
            resolveReady = resolve;
            rejectReady = reject;
        });
        // Nobody has to wait for readiness: a failure is also thrown by the iteration.
        this.ready.catch(() => { });
        let resolveEnded;
        this.ended = new Promise((resolve) => (resolveEnded = resolve));
        const outer = options.signal;
        if (outer?.aborted)
            this.controller.abort();
        else
            outer?.addEventListener("abort", () => this.close(), { once: true });
        void this.run(connect, options.retries ?? 5, resolveReady).then(() => rejectReady(new Error("the stream was closed before it opened")), (err) => {
            this.failure = { error: err };
            rejectReady(err);
        }).finally(() => {
            this.finished = true;
            this.connected = false;
            this.wakeAll();
            resolveEnded();
        });
    }
    // Whether a connection is open now (false while reconnecting and after the end).
    get open() {
        return this.connected;
    }
    // Ends the stream quietly: the connection is closed and the iteration finishes.
    close() {
        this.controller.abort();
        this.connected = false;
        this.queue.length = 0;
        this.room?.();
        this.wakeAll();
    }
    async *[Symbol.asyncIterator]() {
        try {
            for (;;) {
                if (this.queue.length > 0) {
                    const item = this.queue.shift();
                    if (this.queue.length < highWater)
                        this.room?.();
                    yield item;
                    continue;
                }
                if (this.finished || this.controller.signal.aborted) {
                    if (this.failure && !this.controller.signal.aborted)
                        throw this.failure.error;
                    return;
                }
                await new Promise((resolve) => this.waiting.push(resolve));
            }
        }
        finally {
            // A reader that stops (break, return, throw) is done with the stream.
            this.close();
        }
    }
    async run(connect, retries, resolveReady) {
        const signal = this.controller.signal;
        let failures = 0;
        let lastError;
        while (!signal.aborted) {
            let progressed = false;
            const opened = () => {
                this.connected = true;
                resolveReady();
            };
            const emit = async (item, progress = true) => {
                if (signal.aborted)
                    return;
                progressed ||= progress;
                this.queue.push(item);
                this.wakeAll();
                if (this.queue.length >= highWater)
                    await new Promise((resolve) => (this.room = resolve));
            };
            try {
                if ((await connect(signal, opened, emit)) === "end")
                    return;
                lastError = new HelperError(200, "unexpected_answer", "the stream ended before its last event");
            }
            catch (err) {
                if (signal.aborted)
                    return;
                // An error answer of the helper (404, 401, …) stays the same however often it is asked.
                if (err instanceof HelperError)
                    throw err;
                lastError = err;
            }
            finally {
                this.connected = false;
            }
            failures = progressed ? 1 : failures + 1;
            if (failures > retries)
                throw lastError;
            await pause(100 * 2 ** (failures - 1), signal);
        }
    }
    wakeAll() {
        for (const wake of this.waiting.splice(0))
            wake();
    }
}
function pause(ms, signal) {
    return new Promise((resolve) => {
        const done = () => {
            clearTimeout(timer);
            signal.removeEventListener("abort", done);
            resolve();
        };
        const timer = setTimeout(done, ms);
        signal.addEventListener("abort", done, { once: true });
    });
}
// The data of each event of an event-stream answer, in order. Comments (keep-alives) are
// skipped; a frame cut off by the end of the connection is dropped. An abort of `signal` ends
// it quietly, whatever fetch made the answer.
export async function* sseData(res, signal) {
    if (!res.body || !(res.headers.get("content-type") ?? "").startsWith("text/event-stream"))
        throw new HelperError(res.status, "unexpected_answer", "not an event stream");
    const reader = res.body.getReader();
    const cancel = () => void reader.cancel().catch(() => { });
    signal.addEventListener("abort", cancel, { once: true });
    const decoder = new TextDecoder();
    let buffer = "";
    let data = [];
    try {
        for (;;) {
            const { done, value } = await reader.read();
            if (done || signal.aborted)
                return;
            buffer += decoder.decode(value, { stream: true });
            for (;;) {
                const end = buffer.search(/[\r\n]/);
                // A CR at the end of what came so far may be the first half of a CR LF.
                if (end < 0 || (buffer[end] === "\r" && end === buffer.length - 1))
                    break;
                const line = buffer.slice(0, end);
                buffer = buffer.slice(end + (buffer.startsWith("\r\n", end) ? 2 : 1));
                if (line === "") {
                    if (data.length > 0)
                        yield data.join("\n");
                    data = [];
                    continue;
                }
                if (line.startsWith(":"))
                    continue;
                const colon = line.indexOf(":");
                const field = colon < 0 ? line : line.slice(0, colon);
                if (field !== "data")
                    continue;
                const value = colon < 0 ? "" : line.slice(colon + 1);
                data.push(value.startsWith(" ") ? value.slice(1) : value);
            }
        }
    }
    finally {
        signal.removeEventListener("abort", cancel);
        cancel();
    }
}
