import type WebSocket from "ws";
import type { components } from "./schema.js";
import { type StreamOptions } from "./stream.js";
type Schemas = components["schemas"];
export interface AttachOutput {
    type: "output";
    offset: number;
    data: Uint8Array;
}
export type AttachEvent = AttachOutput | Schemas["AttachGap"] | Schemas["AttachError"] | Schemas["TaskExitEvent"];
export interface AttachOptions extends StreamOptions {
    offset?: number;
}
export type AttachOpener = (offset: number, signal: AbortSignal) => Promise<WebSocket>;
export declare class TaskAttachment implements AsyncIterable<AttachEvent> {
    private readonly stream;
    private socket;
    private connected;
    private markConnected;
    private over;
    private sending;
    private next;
    constructor(open: AttachOpener, options?: AttachOptions);
    get ready(): Promise<void>;
    get open(): boolean;
    get offset(): number;
    write(data: Uint8Array | string): Promise<void>;
    resize(cols: number, rows: number): Promise<void>;
    signal(name: Schemas["SignalRequest"]["signal"]): Promise<void>;
    closeInput(): Promise<void>;
    private command;
    close(): void;
    [Symbol.asyncIterator](): AsyncGenerator<AttachEvent>;
    private waitForSocket;
    private forget;
    private send;
    private connect;
}
export {};
