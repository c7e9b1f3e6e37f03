import type WebSocket from "ws";
import { type StreamOptions } from "./stream.js";
export interface AttachOutput {
    type: "output";
    offset: number;
    data: Uint8Array;
}
export interface AttachGap {
    type: "gap";
    offset: number;
    bytes: number;
}
export interface AttachRefusal {
    type: "error";
    code: string;
    message: string;
}
export interface AttachExit {
    type: "exit";
    code: number | null;
    signal: string;
    state: string;
    durationMs: number;
    output: string;
}
export type AttachEvent = AttachOutput | AttachGap | AttachRefusal | AttachExit;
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
    signal(name: string): Promise<void>;
    closeInput(): Promise<void>;
    close(): void;
    [Symbol.asyncIterator](): AsyncGenerator<AttachEvent>;
    private waitForSocket;
    private forget;
    private send;
    private connect;
}
