import WebSocket from "ws";
import { HelperError } from "./errors.js";
import type { operations } from "./schema.js";
export interface SocketTarget {
    baseUrl: string;
    socketPath?: string;
    token: string;
    language?: string;
}
export declare function openSocket(target: SocketTarget, path: string, query: Record<string, string | number | undefined>, signal?: AbortSignal): Promise<WebSocket>;
export declare function errorOfAnswer<Op extends keyof operations = keyof operations>(status: number, text: string): HelperError<Op>;
export declare const messageBytes: number;
export declare function splitMessage(data: Uint8Array): Uint8Array[];
