// A fetch over a Unix stream socket (the helper's --socket mode), made of node:http, which
// can connect to a socket path where the global fetch cannot.
import { request } from "node:http";
import { Readable } from "node:stream";

export function unixSocketFetch(socketPath: string): typeof fetch {
  const socketFetch = (input: string | URL | Request, init: RequestInit = {}): Promise<Response> => {
    const url = new URL(input instanceof Request ? input.url : input);
    const method = (init.method ?? "GET").toUpperCase();
    const headers: Record<string, string> = { host: url.host };
    new Headers(init.headers).forEach((value, key) => (headers[key] = value));
    const body = init.body;
    const streamed = body instanceof ReadableStream;
    if (body !== undefined && body !== null && typeof body !== "string" && !(body instanceof Uint8Array) && !streamed)
      return Promise.reject(new TypeError("unixSocketFetch sends a string, a Uint8Array or a ReadableStream body only"));
    // A stream goes out chunked, as it comes.
    if (body !== undefined && body !== null && !streamed) headers["content-length"] = String(Buffer.byteLength(body));
    return new Promise<Response>((resolve, reject) => {
      const req = request(
        { socketPath, method, path: url.pathname + url.search, headers, signal: init.signal ?? undefined },
        (res) => {
          const status = res.statusCode ?? 0;
          const answer = new Headers();
          for (const [key, value] of Object.entries(res.headers))
            for (const one of Array.isArray(value) ? value : value === undefined ? [] : [value]) answer.append(key, one);
          // These answers have no body, and a Response must not be given one.
          const empty = method === "HEAD" || status === 204 || status === 304;
          if (empty) res.resume();
          resolve(new Response(empty ? null : (Readable.toWeb(res) as ReadableStream<Uint8Array>),
                               { status, statusText: res.statusMessage, headers: answer }));
        },
      );
      req.on("error", reject);
      if (streamed) Readable.fromWeb(body as import("node:stream/web").ReadableStream<Uint8Array>).on("error", (err) => req.destroy(err)).pipe(req);
      else req.end(body ?? undefined);
    });
  };
  return socketFetch as typeof fetch;
}
