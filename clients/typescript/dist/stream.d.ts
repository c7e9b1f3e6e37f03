export interface StreamOptions {
    signal?: AbortSignal;
    retries?: number;
}
export type Connect<T> = (signal: AbortSignal, opened: () => void, emit: (item: T, progress?: boolean) => Promise<void>) => Promise<"end" | "cut">;
export declare class EventStream<T> implements AsyncIterable<T> {
    readonly ready: Promise<void>;
    readonly ended: Promise<void>;
    private readonly controller;
    private readonly queue;
    private readonly waiting;
    private room?;
    private connected;
    private finished;
    private failure;
    constructor(options: StreamOptions, connect: Connect<T>);
    get open(): boolean;
    close(): void;
    [Symbol.asyncIterator](): AsyncGenerator<T>;
    private run;
    private wakeAll;
}
export declare function sseData(res: Response, signal: AbortSignal): AsyncGenerator<string>;
