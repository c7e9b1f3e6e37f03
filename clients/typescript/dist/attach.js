import { splitMessage } from "./socket.js";
import { EventStream } from "./stream.js";
// Messages waiting for the reader before the socket is paused (the helper then holds the
// task's output, as for a slow event stream reader).
const pauseAt = 16;
export class TaskAttachment {
    stream;
    socket;
    connected;
    markConnected;
    over = false;
    sending = Promise.resolve();
    next;
    constructor(open, options = {}) {
        this.next = options.offset ?? 0;
        this.connected = this.waitForSocket();
        this.stream = new EventStream(options, (signal, opened, emit) => this.connect(open, signal, opened, emit));
        // Writes waiting for a connection fail once the attachment is over.
        void this.stream.ended.then(() => {
            this.over = true;
            this.markConnected(undefined);
        });
    }
    // Resolves once the first connection is open.
    get ready() {
        return this.stream.ready;
    }
    // Whether a connection is open now (false while reconnecting and after the end).
    get open() {
        return this.stream.open;
    }
    // The offset after the last output byte received: where a reconnect starts.
    get offset() {
        return this.next;
    }
    // Writes `data` to the task's terminal or standard input, in order with the other writes of
    // this attachment, each message whole (data over 256 KiB goes in several, which another
    // writer's input may come between). Sent once: while the connection is down it waits for the
    // next one, but a write in flight when a connection drops may be lost (never repeated).
    write(data) {
        const bytes = typeof data === "string" ? Buffer.from(data, "utf8") : data;
        return Promise.all(splitMessage(bytes).map((piece) => this.send(piece, true))).then(() => { });
    }
    // The terminal's new size (tasks with a terminal).
    resize(cols, rows) {
        return this.command({ type: "resize", cols, rows });
    }
    // Sends the task's process group a signal (INT, TERM, …, with or without "SIG").
    signal(name) {
        return this.command({ type: "signal", signal: name });
    }
    // Closes the task's standard input pipe (tasks started with stdin).
    closeInput() {
        return this.command({ type: "close" });
    }
    command(command) {
        return this.send(JSON.stringify(command), false);
    }
    // Detaches quietly: the connection is closed, the iteration ends; the task goes on.
    close() {
        this.stream.close();
    }
    [Symbol.asyncIterator]() {
        return this.stream[Symbol.asyncIterator]();
    }
    waitForSocket() {
        return new Promise((resolve) => (this.markConnected = resolve));
    }
    // Writes wait for the next connection from the moment this one closes.
    forget(ws) {
        if (this.socket !== ws)
            return;
        this.socket = undefined;
        this.connected = this.waitForSocket();
        if (this.over)
            this.markConnected(undefined);
    }
    send(message, binary) {
        const sent = this.sending.then(async () => {
            for (;;) {
                const ws = await this.connected;
                if (ws === undefined)
                    throw new Error("the attachment has ended");
                // A connection that is closing: wait for its successor.
                if (ws.readyState !== ws.OPEN) {
                    await new Promise((resolve) => (ws.readyState === ws.CLOSED ? resolve(undefined) : ws.once("close", resolve)));
                    continue;
                }
                return new Promise((resolve, reject) => ws.send(message, { binary }, (err) => (err ? reject(err) : resolve())));
            }
        });
        this.sending = sent.catch(() => { });
        return sent;
    }
    async connect(open, signal, opened, emit) {
        const ws = await open(this.next, signal);
        this.socket = ws;
        this.markConnected(ws);
        opened();
        let exited = false;
        let waiting = 0;
        let chain = Promise.resolve();
        const deliver = (item) => {
            if (++waiting >= pauseAt && !ws.isPaused)
                ws.pause();
            chain = chain.then(() => emit(item)).then(() => {
                if (--waiting < pauseAt && ws.isPaused)
                    ws.resume();
            });
        };
        const onAbort = () => ws.close(1000);
        signal.addEventListener("abort", onAbort, { once: true });
        try {
            return await new Promise((resolve) => {
                ws.on("message", (data, isBinary) => {
                    if (isBinary) {
                        const bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
                        deliver({ type: "output", offset: this.next, data: bytes });
                        this.next += bytes.length;
                        return;
                    }
                    const event = JSON.parse(data.toString("utf8"));
                    if (event.type === "attached") {
                        this.next = event.offset;
                    }
                    else {
                        if (event.type === "gap")
                            this.next = event.offset + event.bytes;
                        if (event.type === "exit")
                            exited = true;
                        deliver(event);
                    }
                });
                ws.on("error", () => { });
                ws.on("close", (code) => {
                    this.forget(ws);
                    void chain.then(() => resolve(exited && code === 1000 ? "end" : "cut"));
                });
                ws.resume();
            });
        }
        finally {
            signal.removeEventListener("abort", onAbort);
            this.forget(ws);
            ws.terminate();
        }
    }
}
