// Opening a WebSocket route of the helper (task attach, tunnels) with the `ws` package: Node 20
// has no stable global WebSocket, and `ws` is small, has no dependencies of its own and speaks
// over a Unix socket path as well as TCP.
import WebSocket from "ws";
import { HelperError } from "./errors.js";
// Resolves with the open WebSocket, paused, once the helper answered 101; rejects with a HelperError for
// an error answer before the upgrade (401, 404, 426, 502, …), and with the system's error when
// the connection fails. An abort of `signal` before that rejects with its reason.
export function openSocket(target, path, query, signal) {
    const search = new URLSearchParams();
    for (const [k, v] of Object.entries(query))
        if (v !== undefined)
            search.set(k, String(v));
    const pathAndQuery = path + (search.size > 0 ? `?${search}` : "");
    const url = target.socketPath !== undefined
        ? `ws+unix:${target.socketPath}:${pathAndQuery}`
        : target.baseUrl.replace(/^http/, "ws") + pathAndQuery;
    const headers = { Authorization: `Bearer ${target.token}` };
    if (target.language !== undefined)
        headers["Accept-Language"] = target.language;
    return new Promise((resolve, reject) => {
        if (signal?.aborted)
            return reject(signal.reason);
        // No compression: the bytes are passed on as they are, and most of them are small.
        const ws = new WebSocket(url, { headers, perMessageDeflate: false });
        const onAbort = () => {
            ws.terminate();
            reject(signal.reason);
        };
        signal?.addEventListener("abort", onAbort, { once: true });
        const settle = () => {
            signal?.removeEventListener("abort", onAbort);
            ws.removeAllListeners("error").removeAllListeners("unexpected-response");
            // Errors after the opening are the caller's; until it listens they must not be thrown.
            ws.on("error", () => { });
        };
        ws.once("open", () => {
            settle();
            // Held until the caller listens: what the helper sent with its 101 (the attached
            // message, the first output) would otherwise be emitted before the caller's handlers
            // are on, and lost. The caller resumes it.
            ws.pause();
            resolve(ws);
        });
        ws.once("error", (err) => {
            settle();
            reject(err);
        });
        // An answer other than 101: the helper's error envelope, read whole.
        ws.once("unexpected-response", (req, res) => {
            const chunks = [];
            res.on("data", (c) => chunks.push(c));
            res.on("error", (err) => {
                settle();
                reject(err);
            });
            res.on("end", () => {
                settle();
                req.destroy();
                reject(errorOfAnswer(res.statusCode ?? 0, Buffer.concat(chunks).toString("utf8")));
            });
        });
    });
}
// The HelperError an error answer stands for: its code and message when it is the helper's
// envelope ({"error":{"code","message"}}), `unexpected_answer` with the text otherwise. The
// whole answer is kept (some carry more, like an upload's offset).
export function errorOfAnswer(status, text) {
    let parsed;
    try {
        parsed = JSON.parse(text);
    }
    catch {
        parsed = undefined;
    }
    const code = parsed?.error?.code;
    const message = parsed?.error?.message;
    if (typeof code === "string" && typeof message === "string")
        return new HelperError(status, code, message, parsed);
    return new HelperError(status, "unexpected_answer", text.trim());
}
// The helper closes a connection that sends a message over 1 MiB (1009); bytes go out in
// messages of at most this many.
export const messageBytes = 256 * 1024;
export function splitMessage(data) {
    if (data.length <= messageBytes)
        return [data];
    const pieces = [];
    for (let at = 0; at < data.length; at += messageBytes)
        pieces.push(data.subarray(at, at + messageBytes));
    return pieces;
}
