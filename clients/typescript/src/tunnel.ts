// A tunnel (GET /v1/tunnel) as a Node duplex stream: what is written goes to the target
// connection on the helper's host, what the target sends is read. Ending the writable side
// sends the half close ({"type":"end"}); the readable side ends when the target ends its own.
import { Duplex } from "node:stream";
import type WebSocket from "ws";

import { splitMessage } from "./socket.js";

// Where the helper connects: a TCP port on 127.0.0.1, a port on another host of its side
// (`127.0.0.1`, `::1`, `localhost` or a name of its /etc/hosts), or a Unix socket.
export type TunnelTarget = number | { port: number; host?: string } | { unix: string };

export function tunnelQuery(target: TunnelTarget): Record<string, string | number | undefined> {
  if (typeof target === "number") return { port: target };
  if ("unix" in target) return { unix: target.unix };
  return { port: target.port, host: target.host };
}

export class Tunnel extends Duplex {
  private readonly ws: WebSocket;
  private remoteEnded = false;

  constructor(ws: WebSocket) {
    // Each side ends on its own: a request written and ended still gets its answer.
    super({ allowHalfOpen: true });
    this.ws = ws;
    ws.on("message", (data: Buffer, isBinary: boolean) => {
      if (isBinary) {
        // A reader that is behind pauses the socket, and so the helper, and so the target.
        if (!this.push(data)) ws.pause();
        return;
      }
      let message: { type?: unknown };
      try {
        message = JSON.parse(data.toString("utf8"));
      } catch {
        message = {};
      }
      if (message.type === "end") this.endReadable();
    });
    ws.on("error", (err) => this.destroy(err));
    ws.on("close", (code: number, reason: Buffer) => {
      // A normal close comes once both sides have ended; anything else is the connection's
      // failure, in the reason's words.
      if (code === 1000) {
        this.endReadable();
        if (!this.writableFinished) this.destroy();
      } else {
        this.destroy(new Error(reason.length > 0 ? reason.toString("utf8") : `the tunnel closed with code ${code}`));
      }
    });
  }

  override _read(): void {
    if (this.ws.isPaused) this.ws.resume();
  }

  override _write(chunk: Buffer, _encoding: BufferEncoding, done: (err?: Error | null) => void): void {
    // In messages the helper takes (it closes on one over 1 MiB); called back once the last is
    // handed to the socket, so one write is in flight at a time.
    const pieces = splitMessage(chunk);
    pieces.forEach((piece, i) =>
      this.ws.send(piece, { binary: true }, i === pieces.length - 1 ? (err) => done(err ?? null) : undefined));
  }

  override _final(done: (err?: Error | null) => void): void {
    this.ws.send(JSON.stringify({ type: "end" }), { binary: false }, (err) => done(err ?? null));
  }

  override _destroy(err: Error | null, done: (err?: Error | null) => void): void {
    if (this.ws.readyState === this.ws.OPEN) {
      if (err) this.ws.terminate();
      else this.ws.close(1000);
    }
    done(err);
  }

  private endReadable(): void {
    if (this.remoteEnded) return;
    this.remoteEnded = true;
    this.push(null);
  }
}
