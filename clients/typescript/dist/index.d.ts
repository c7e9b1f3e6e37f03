import type { components } from "./schema.js";
import { TaskAttachment, type AttachOptions } from "./attach.js";
import { EventStream, type StreamOptions } from "./stream.js";
import { Tunnel, type TunnelTarget } from "./tunnel.js";
import { type UploadFileOptions, type UploadSource } from "./upload.js";
export type { components, operations, paths } from "./schema.js";
export { type ErrorCode, HelperError } from "./errors.js";
export { EventStream, type StreamOptions } from "./stream.js";
export { unixSocketFetch } from "./unix.js";
export { TaskAttachment, type AttachEvent, type AttachOptions, type AttachOutput } from "./attach.js";
export { Tunnel, type TunnelTarget } from "./tunnel.js";
export type { UploadFileOptions, UploadSource } from "./upload.js";
export declare const methodOf: {
    readonly archiveTree: "downloadTree";
    readonly attachTask: "attach";
    readonly extractTree: "uploadTree";
    readonly openTunnel: "tunnel";
    readonly streamPorts: "watchPorts";
};
type Schemas = components["schemas"];
export type ErrorAnswer = Schemas["Error"];
export type Ok = Schemas["Ok"];
export type Hello = Schemas["Hello"];
export type Info = Schemas["Info"];
export type InfoLimits = Schemas["InfoLimits"];
export type SearchTool = Schemas["SearchTool"];
export type ListRequest = Schemas["ListRequest"];
export type DirectoryEntry = Schemas["DirectoryEntry"];
export type DirectoryListing = Schemas["DirectoryListing"];
export type LocatedPath = Schemas["LocatedPath"];
export type StatRequest = Schemas["StatRequest"];
export type StatItem = Schemas["StatItem"];
export type StatResult = Schemas["StatResult"];
export type WriteResult = Schemas["WriteResult"];
export type MkdirRequest = Schemas["MkdirRequest"];
export type MkdirResult = Schemas["MkdirResult"];
export type RemoveRequest = Schemas["RemoveRequest"];
export type RemoveResult = Schemas["RemoveResult"];
export type RenameRequest = Schemas["RenameRequest"];
export type RenameResult = Schemas["RenameResult"];
export type CopyRequest = Schemas["CopyRequest"];
export type CopyResult = Schemas["CopyResult"];
export type HashItem = Schemas["HashItem"];
export type HashResult = Schemas["HashResult"];
export type GlobRequest = Schemas["GlobRequest"];
export type GlobResult = Schemas["GlobResult"];
export type SearchBackend = Schemas["SearchBackend"];
export type SearchRequest = Schemas["SearchRequest"];
export type SearchLine = Schemas["SearchLine"];
export type SearchMatch = Schemas["SearchMatch"];
export type SearchResult = Schemas["SearchResult"];
export type TaskState = Schemas["TaskState"];
export type Task = Schemas["Task"];
export type TaskRequest = Schemas["TaskRequest"];
export type TerminalSize = Schemas["TerminalSize"];
export type SignalRequest = Schemas["SignalRequest"];
export type InputWritten = Schemas["InputWritten"];
export type TaskScreen = Schemas["TaskScreen"];
export type TaskList = Schemas["TaskList"];
export type TaskStarted = Schemas["TaskStarted"];
export type TaskAnswer = Schemas["TaskAnswer"];
export type TaskOutputEvent = Schemas["TaskOutputEvent"];
export type TaskGapEvent = Schemas["TaskGapEvent"];
export type TaskExitEvent = Schemas["TaskExitEvent"];
export type TaskEvent = Schemas["TaskEvent"];
export type WatchRequest = Schemas["WatchRequest"];
export type WatchResult = Schemas["WatchResult"];
export type WatchSetStatus = Schemas["WatchSetStatus"];
export type WatchStatus = Schemas["WatchStatus"];
export type WatchChangeEvent = Schemas["WatchChangeEvent"];
export type WatchResetEvent = Schemas["WatchResetEvent"];
export type WatchEvent = Schemas["WatchEvent"];
export type Port = Schemas["Port"];
export type PortList = Schemas["PortList"];
export type WatchEntryChange = Schemas["WatchEntryChange"];
export type WatchEntriesEvent = Schemas["WatchEntriesEvent"];
export type UploadRequest = Schemas["UploadRequest"];
export type UploadPosition = Schemas["UploadPosition"];
export type Upload = Schemas["Upload"];
export type UploadConflict = Schemas["UploadConflict"];
export type UploadResult = Schemas["UploadResult"];
export type ExtractResult = Schemas["ExtractResult"];
export type PortsEvent = Schemas["PortsEvent"];
export type PortChangeEvent = Schemas["PortChangeEvent"];
export type PortEvent = Schemas["PortEvent"];
export type AttachAttached = Schemas["AttachAttached"];
export type AttachGap = Schemas["AttachGap"];
export type AttachError = Schemas["AttachError"];
export type AttachMessage = Schemas["AttachMessage"];
export type AttachCommand = Schemas["AttachCommand"];
export type SignalName = SignalRequest["signal"];
export interface TaskOutput {
    type: "output";
    offset: number;
    data: Uint8Array;
}
export type TaskStreamEvent = TaskOutput | TaskGapEvent | TaskExitEvent;
export interface WatchReconnected {
    type: "reset";
    id: string;
    reason: "reconnected";
}
export type WatchStreamEvent = WatchEvent | WatchReconnected;
export interface RunFile {
    pid: number;
    version: string;
    port?: number;
    socketPath?: string;
    baseUrl: string;
}
export declare function discover(runFile: string): Promise<RunFile>;
export interface HelperClientOptions {
    baseUrl?: string;
    socketPath?: string;
    token: string;
    fetch?: typeof fetch;
    language?: string;
}
export interface WatchStreamOptions extends StreamOptions {
    since?: string;
}
export interface TreeOptions {
    exclude?: string[];
}
export interface ExtractOptions {
    encoding?: "zstd" | "gzip";
}
export type ArchiveSource = Uint8Array | ReadableStream<Uint8Array> | AsyncIterable<Uint8Array>;
export interface TaskStreamOptions extends StreamOptions {
    offset?: number;
}
export interface ReadRange {
    offset?: number;
    length?: number;
}
export interface WriteOptions {
    parents?: boolean;
    ifMatch?: string;
}
export interface InputOptions {
    close?: boolean;
}
export declare class HelperClient {
    readonly baseUrl: string;
    private readonly token;
    private readonly fetch;
    private readonly socketPath;
    private readonly language;
    constructor(options: HelperClientOptions);
    hello(): Promise<Hello>;
    heartbeat(): Promise<Ok>;
    info(): Promise<Info>;
    listDirectory(body: ListRequest): Promise<DirectoryListing | LocatedPath>;
    statPaths(paths: string[], options?: {
        details?: boolean;
    }): Promise<StatResult>;
    readFile(path: string, range?: ReadRange): Promise<{
        data: Uint8Array;
        fileSize: number;
    }>;
    writeFile(path: string, data: Uint8Array | string, options?: WriteOptions): Promise<WriteResult>;
    makeDirectory(body: MkdirRequest): Promise<MkdirResult>;
    removePath(body: RemoveRequest): Promise<RemoveResult>;
    renamePath(body: RenameRequest): Promise<RenameResult>;
    copyPath(body: CopyRequest): Promise<CopyResult>;
    hashPaths(paths: string[]): Promise<HashResult>;
    globFiles(body: GlobRequest): Promise<GlobResult>;
    searchText(body: SearchRequest): Promise<SearchResult>;
    startUpload(body: UploadRequest): Promise<UploadPosition>;
    getUpload(id: string): Promise<Upload>;
    uploadPart(id: string, offset: number, data: Uint8Array | string): Promise<UploadPosition>;
    commitUpload(id: string): Promise<UploadResult>;
    deleteUpload(id: string): Promise<Ok>;
    uploadFile(path: string, source: UploadSource, options?: UploadFileOptions): Promise<UploadResult>;
    downloadTree(path: string, options?: TreeOptions): Promise<ReadableStream<Uint8Array>>;
    uploadTree(path: string, archive: ArchiveSource, options?: ExtractOptions): Promise<ExtractResult>;
    listTasks(): Promise<TaskList>;
    startTask(body: TaskRequest): Promise<TaskStarted>;
    getTask(id: string): Promise<TaskAnswer>;
    forgetTask(id: string): Promise<Ok>;
    cancelTask(id: string): Promise<TaskAnswer>;
    writeTaskInput(id: string, data: Uint8Array | string, options?: InputOptions): Promise<InputWritten>;
    resizeTaskTerminal(id: string, size: TerminalSize): Promise<TaskAnswer>;
    signalTask(id: string, signal: SignalName): Promise<Ok>;
    getTaskScreen(id: string, options?: {
        ansi?: boolean;
    }): Promise<TaskScreen>;
    streamTaskOutput(id: string, options?: TaskStreamOptions): EventStream<TaskStreamEvent>;
    attach(id: string, options?: AttachOptions): TaskAttachment;
    setWatch(body: WatchRequest): Promise<WatchResult>;
    forgetWatch(id?: string): Promise<Ok>;
    watchStatus(): Promise<WatchStatus>;
    streamWatchEvents(options?: WatchStreamOptions): EventStream<WatchStreamEvent>;
    listPorts(): Promise<PortList>;
    watchPorts(options?: StreamOptions): EventStream<PortEvent>;
    tunnel(target: TunnelTarget, options?: {
        signal?: AbortSignal;
    }): Promise<Tunnel>;
    private target;
    private json;
    private send;
}
