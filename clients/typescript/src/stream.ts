// The event streams: subscribed when made, open or not as `ready` tells, reconnected by
// themselves, ended quietly by an abort, iterated with for await.
import { HelperError } from "./errors.js";

export interface StreamOptions {
  // Aborting ends the stream quietly: the iteration finishes, nothing is thrown.
  signal?: AbortSignal;
  // How many connections in a row that fail, or end without an event, are retried before the
  // stream fails with the last error (default 5); the pauses between them double from 100 ms.
  retries?: number;
}

// One connection of a stream: `opened` once the helper answered 200 (the subscription is in
// place), `emit` for each item (it waits while the reader is 64 items behind); resolves "end"
// when the stream is complete, "cut" when the connection ended early.
export type Connect<T> = (
  signal: AbortSignal,
  opened: () => void,
  emit: (item: T, progress?: boolean) => Promise<void>,
) => Promise<"end" | "cut">;

const highWater = 64;

export class EventStream<T> implements AsyncIterable<T> {
  // Resolves when the first connection is open; rejects when the stream fails or is closed
  // before that.
  readonly ready: Promise<void>;
  // Resolves when the stream is over: complete, failed or closed.
  readonly ended: Promise<void>;
  private readonly controller = new AbortController();
  private readonly queue: T[] = [];
  private readonly waiting: Array<() => void> = [];
  private room?: () => void;
  private connected = false;
  private finished = false;
  private failure: { error: unknown } | undefined;

  constructor(options: StreamOptions, connect: Connect<T>) {
    let resolveReady!: () => void;
    let rejectReady!: (err: unknown) => void;
    this.ready = new Promise<void>((resolve, reject) => {
      resolveReady = resolve;
      rejectReady = reject;
    });
    // Nobody has to wait for readiness: a failure is also thrown by the iteration.
    this.ready.catch(() => {});
    let resolveEnded!: () => void;
    this.ended = new Promise<void>((resolve) => (resolveEnded = resolve));
    const outer = options.signal;
    if (outer?.aborted) this.controller.abort();
    else outer?.addEventListener("abort", () => this.close(), { once: true });
    void this.run(connect, options.retries ?? 5, resolveReady).then(
      () => rejectReady(new Error("the stream was closed before it opened")),
      (err) => {
        this.failure = { error: err };
        rejectReady(err);
      },
    ).finally(() => {
      this.finished = true;
      this.connected = false;
      this.wakeAll();
      resolveEnded();
    });
  }

  // Whether a connection is open now (false while reconnecting and after the end).
  get open(): boolean {
    return this.connected;
  }

  // Ends the stream quietly: the connection is closed and the iteration finishes.
  close(): void {
    this.controller.abort();
    this.connected = false;
    this.queue.length = 0;
    this.room?.();
    this.wakeAll();
  }

  async *[Symbol.asyncIterator](): AsyncGenerator<T> {
    try {
      for (;;) {
        if (this.queue.length > 0) {
          const item = this.queue.shift()!;
          if (this.queue.length < highWater) this.room?.();
          yield item;
          continue;
        }
        if (this.finished || this.controller.signal.aborted) {
          if (this.failure && !this.controller.signal.aborted) throw this.failure.error;
          return;
        }
        await new Promise<void>((resolve) => this.waiting.push(resolve));
      }
    } finally {
      // A reader that stops (break, return, throw) is done with the stream.
      this.close();
    }
  }

  private async run(connect: Connect<T>, retries: number, resolveReady: () => void): Promise<void> {
    const signal = this.controller.signal;
    let failures = 0;
    let lastError: unknown;
    while (!signal.aborted) {
      let progressed = false;
      const opened = () => {
        this.connected = true;
        resolveReady();
      };
      const emit = async (item: T, progress = true) => {
        if (signal.aborted) return;
        progressed ||= progress;
        this.queue.push(item);
        this.wakeAll();
        if (this.queue.length >= highWater)
          await new Promise<void>((resolve) => (this.room = resolve));
      };
      try {
        if ((await connect(signal, opened, emit)) === "end") return;
        lastError = new HelperError(200, "unexpected_answer", "the stream ended before its last event");
      } catch (err) {
        if (signal.aborted) return;
        // An error answer of the helper (404, 401, …) stays the same however often it is asked.
        if (err instanceof HelperError) throw err;
        lastError = err;
      } finally {
        this.connected = false;
      }
      failures = progressed ? 1 : failures + 1;
      if (failures > retries) throw lastError;
      await pause(100 * 2 ** (failures - 1), signal);
    }
  }

  private wakeAll(): void {
    for (const wake of this.waiting.splice(0)) wake();
  }
}

function pause(ms: number, signal: AbortSignal): Promise<void> {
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
export async function* sseData(res: Response, signal: AbortSignal): AsyncGenerator<string> {
  if (!res.body || !(res.headers.get("content-type") ?? "").startsWith("text/event-stream"))
    throw new HelperError(res.status, "unexpected_answer", "not an event stream");
  const reader = res.body.getReader();
  const cancel = () => void reader.cancel().catch(() => {});
  signal.addEventListener("abort", cancel, { once: true });
  const decoder = new TextDecoder();
  let buffer = "";
  let data: string[] = [];
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done || signal.aborted) return;
      buffer += decoder.decode(value, { stream: true });
      for (;;) {
        const end = buffer.search(/[\r\n]/);
        // A CR at the end of what came so far may be the first half of a CR LF.
        if (end < 0 || (buffer[end] === "\r" && end === buffer.length - 1)) break;
        const line = buffer.slice(0, end);
        buffer = buffer.slice(end + (buffer.startsWith("\r\n", end) ? 2 : 1));
        if (line === "") {
          if (data.length > 0) yield data.join("\n");
          data = [];
          continue;
        }
        if (line.startsWith(":")) continue;
        const colon = line.indexOf(":");
        const field = colon < 0 ? line : line.slice(0, colon);
        if (field !== "data") continue;
        const value = colon < 0 ? "" : line.slice(colon + 1);
        data.push(value.startsWith(" ") ? value.slice(1) : value);
      }
    }
  } finally {
    signal.removeEventListener("abort", cancel);
    cancel();
  }
}
