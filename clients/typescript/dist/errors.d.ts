import type { operations } from "./schema.js";
export type Responses<Op extends keyof operations> = operations[Op]["responses"];
export type OkOperation = {
    [K in keyof operations]: 200 extends keyof Responses<K> ? K : never;
}[keyof operations];
export type JSONOf<R> = R extends {
    content: {
        "application/json": infer B;
    };
} ? B : never;
type ErrorStatus<Op extends keyof operations> = Exclude<keyof Responses<Op>, 200>;
type CodeOf<B> = B extends {
    error?: {
        code?: infer C;
    };
} ? C : never;
export type ErrorCode<Op extends keyof operations = keyof operations> = Extract<{
    [S in ErrorStatus<Op>]: CodeOf<JSONOf<Responses<Op>[S]>>;
}[ErrorStatus<Op>], string>;
export declare class HelperError<Op extends keyof operations = keyof operations> extends Error {
    readonly status: number;
    readonly code: ErrorCode<Op> | "unexpected_answer";
    readonly answer: unknown;
    constructor(status: number, code: ErrorCode<Op> | "unexpected_answer", message: string, answer?: unknown);
}
export {};
