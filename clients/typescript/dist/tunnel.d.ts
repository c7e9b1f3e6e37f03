import { Duplex } from "node:stream";
import type WebSocket from "ws";
export type TunnelTarget = number | {
    port: number;
    host?: string;
} | {
    unix: string;
};
export declare function tunnelQuery(target: TunnelTarget): Record<string, string | number | undefined>;
export declare class Tunnel extends Duplex {
    private readonly ws;
    private remoteEnded;
    constructor(ws: WebSocket);
    _read(): void;
    _write(chunk: Buffer, _encoding: BufferEncoding, done: (err?: Error | null) => void): void;
    _final(done: (err?: Error | null) => void): void;
    _destroy(err: Error | null, done: (err?: Error | null) => void): void;
    private endReadable;
}
