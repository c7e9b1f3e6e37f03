// A tunnel (GET /v1/tunnel) as a Node duplex stream: what is written goes to the target
// connection on the helper's host, what the target sends is read. Ending the writable side
// sends the half close ({"type":"end"}); the readable side ends when the target ends its own.
import { Duplex } from "node:stream";
import { splitMessage } from "./socket.js";
export function tunnelQuery(target) {
    if (typeof target === "number")
        return { port: target };
    if ("unix" in target)
        return { unix: target.unix };
    return { port: target.port, host: target.host };
}
export class Tunnel extends Duplex {
    ws;
    remoteEnded = false;
    constructor(ws) {
        // Each side ends on its own: a request written and ended still gets its answer.
        super({ allowHalfOpen: true });
        this.ws = ws;
        ws.on("message", (data, isBinary) => {
            if (isBinary) {
                // A reader that is behind pauses the socket, and so the helper, and so the target.
                if (!this.push(data))
                    ws.pause();
                return;
            }
            let message;
            try {
                message = JSON.parse(data.toString("utf8"));
            }
            catch {
                message = {};
            }
            if (message.type === "end")
                this.endReadable();
        });
        ws.on("error", (err) => this.destroy(err));
        ws.on("close", (code, reason) => {
            // A normal close comes once both sides have ended; anything else is the connection's
            // failure, in the reason's words.
            if (code === 1000) {
                this.endReadable();
                if (!this.writableFinished)
                    this.destroy();
            }
            else {
                this.destroy(new Error(reason.length > 0 ? reason.toString("utf8") : `the tunnel closed with code ${code}`));
            }
        });
    }
    _read() {
        if (this.ws.isPaused)
            this.ws.resume();
    }
    _write(chunk, _encoding, done) {
        // In messages the helper takes (it closes on one over 1 MiB); called back once the last is
        // handed to the socket, so one write is in flight at a time.
        const pieces = splitMessage(chunk);
        pieces.forEach((piece, i) => this.ws.send(piece, { binary: true }, i === pieces.length - 1 ? (err) => done(err ?? null) : undefined));
    }
    _final(done) {
        this.ws.send(JSON.stringify({ type: "end" }), { binary: false }, (err) => done(err ?? null));
    }
    _destroy(err, done) {
        if (this.ws.readyState === this.ws.OPEN) {
            if (err)
                this.ws.terminate();
            else
                this.ws.close(1000);
        }
        done(err);
    }
    endReadable() {
        if (this.remoteEnded)
            return;
        this.remoteEnded = true;
        this.push(null);
    }
}
