// A task attached over its WebSocket route (GET /v1/tasks/{id}/attach, framed mode): output as
// raw bytes with their offsets, input and commands the other way, and a reconnect from the
// offset after the last byte received when the connection drops.
import type WebSocket from "ws";

import type { components } from "./schema.js";
import { splitMessage } from "./socket.js";
import { EventStream, type StreamOptions } from "./stream.js";

type Schemas = components["schemas"];

// What an attached task gives, in order: output (bytes, with the absolute offset of the first),
// a gap when output was dropped before it could be sent, an error answering an input or a
// command (e.g. `no_input`, `no_terminal`), and the exit as the event stream has it, last.
export interface AttachOutput {
  type: "output";
  offset: number;
  data: Uint8Array;
}
export type AttachEvent = AttachOutput | Schemas["AttachGap"] | Schemas["AttachError"] | Schemas["TaskExitEvent"];

export interface AttachOptions extends StreamOptions {
  // The absolute byte offset of the first output byte wanted (default 0).
  offset?: number;
}

// Opens one connection of an attachment at `offset`.
export type AttachOpener = (offset: number, signal: AbortSignal) => Promise<WebSocket>;

// Messages waiting for the reader before the socket is paused (the helper then holds the
// task's output, as for a slow event stream reader).
const pauseAt = 16;

export class TaskAttachment implements AsyncIterable<AttachEvent> {
  private readonly stream: EventStream<AttachEvent>;
  private socket: WebSocket | undefined;
  private connected: Promise<WebSocket | undefined>;
  private markConnected!: (ws: WebSocket | undefined) => void;
  private over = false;
  private sending: Promise<unknown> = Promise.resolve();
  private next: number;

  constructor(open: AttachOpener, options: AttachOptions = {}) {
    this.next = options.offset ?? 0;
    this.connected = this.waitForSocket();
    this.stream = new EventStream<AttachEvent>(options, (signal, opened, emit) =>
      this.connect(open, signal, opened, emit));
    // Writes waiting for a connection fail once the attachment is over.
    void this.stream.ended.then(() => {
      this.over = true;
      this.markConnected(undefined);
    });
  }

  // Resolves once the first connection is open.
  get ready(): Promise<void> {
    return this.stream.ready;
  }

  // Whether a connection is open now (false while reconnecting and after the end).
  get open(): boolean {
    return this.stream.open;
  }

  // The offset after the last output byte received: where a reconnect starts.
  get offset(): number {
    return this.next;
  }

  // Writes `data` to the task's terminal or standard input, in order with the other writes of
  // this attachment, each message whole (data over 256 KiB goes in several, which another
  // writer's input may come between). Sent once: while the connection is down it waits for the
  // next one, but a write in flight when a connection drops may be lost (never repeated).
  write(data: Uint8Array | string): Promise<void> {
    const bytes = typeof data === "string" ? Buffer.from(data, "utf8") : data;
    return Promise.all(splitMessage(bytes).map((piece) => this.send(piece, true))).then(() => {});
  }

  // The terminal's new size (tasks with a terminal).
  resize(cols: number, rows: number): Promise<void> {
    return this.command({ type: "resize", cols, rows });
  }

  // Sends the task's process group a signal (INT, TERM, …, with or without "SIG").
  signal(name: Schemas["SignalRequest"]["signal"]): Promise<void> {
    return this.command({ type: "signal", signal: name });
  }

  // Closes the task's standard input pipe (tasks started with stdin).
  closeInput(): Promise<void> {
    return this.command({ type: "close" });
  }

  private command(command: Schemas["AttachCommand"]): Promise<void> {
    return this.send(JSON.stringify(command), false);
  }

  // Detaches quietly: the connection is closed, the iteration ends; the task goes on.
  close(): void {
    this.stream.close();
  }

  [Symbol.asyncIterator](): AsyncGenerator<AttachEvent> {
    return this.stream[Symbol.asyncIterator]();
  }

  private waitForSocket(): Promise<WebSocket | undefined> {
    return new Promise<WebSocket | undefined>((resolve) => (this.markConnected = resolve));
  }

  // Writes wait for the next connection from the moment this one closes.
  private forget(ws: WebSocket): void {
    if (this.socket !== ws) return;
    this.socket = undefined;
    this.connected = this.waitForSocket();
    if (this.over) this.markConnected(undefined);
  }

  private send(message: Uint8Array | string, binary: boolean): Promise<void> {
    const sent = this.sending.then(async () => {
      for (;;) {
        const ws = await this.connected;
        if (ws === undefined) throw new Error("the attachment has ended");
        // A connection that is closing: wait for its successor.
        if (ws.readyState !== ws.OPEN) {
          await new Promise((resolve) => (ws.readyState === ws.CLOSED ? resolve(undefined) : ws.once("close", resolve)));
          continue;
        }
        return new Promise<void>((resolve, reject) =>
          ws.send(message, { binary }, (err) => (err ? reject(err) : resolve())));
      }
    });
    this.sending = sent.catch(() => {});
    return sent;
  }

  private async connect(
    open: AttachOpener,
    signal: AbortSignal,
    opened: () => void,
    emit: (item: AttachEvent, progress?: boolean) => Promise<void>,
  ): Promise<"end" | "cut"> {
    const ws = await open(this.next, signal);
    this.socket = ws;
    this.markConnected(ws);
    opened();
    let exited = false;
    let waiting = 0;
    let chain: Promise<void> = Promise.resolve();
    const deliver = (item: AttachEvent) => {
      if (++waiting >= pauseAt && !ws.isPaused) ws.pause();
      chain = chain.then(() => emit(item)).then(() => {
        if (--waiting < pauseAt && ws.isPaused) ws.resume();
      });
    };
    const onAbort = () => ws.close(1000);
    signal.addEventListener("abort", onAbort, { once: true });
    try {
      return await new Promise<"end" | "cut">((resolve) => {
        ws.on("message", (data: Buffer, isBinary: boolean) => {
          if (isBinary) {
            const bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
            deliver({ type: "output", offset: this.next, data: bytes });
            this.next += bytes.length;
            return;
          }
          const event = JSON.parse(data.toString("utf8")) as Schemas["AttachMessage"];
          if (event.type === "attached") {
            this.next = event.offset;
          } else {
            if (event.type === "gap") this.next = event.offset + event.bytes;
            if (event.type === "exit") exited = true;
            deliver(event);
          }
        });
        ws.on("error", () => {});
        ws.on("close", (code: number) => {
          this.forget(ws);
          void chain.then(() => resolve(exited && code === 1000 ? "end" : "cut"));
        });
        ws.resume();
      });
    } finally {
      signal.removeEventListener("abort", onAbort);
      this.forget(ws);
      ws.terminate();
    }
  }
}
