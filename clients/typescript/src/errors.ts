// The errors a client method throws, with the codes the description lists for its operation.
import type { operations } from "./schema.js";

export type Responses<Op extends keyof operations> = operations[Op]["responses"];
// The operations that answer 200 with a body (a WebSocket route answers 101 instead).
export type OkOperation = {
  [K in keyof operations]: 200 extends keyof Responses<K> ? K : never;
}[keyof operations];
export type JSONOf<R> = R extends { content: { "application/json": infer B } } ? B : never;
type ErrorStatus<Op extends keyof operations> = Exclude<keyof Responses<Op>, 200>;
type CodeOf<B> = B extends { error?: { code?: infer C } } ? C : never;
// The error codes the description lists for an operation, e.g. ErrorCode<"readFile">.
export type ErrorCode<Op extends keyof operations = keyof operations> = Extract<
  { [S in ErrorStatus<Op>]: CodeOf<JSONOf<Responses<Op>[S]>> }[ErrorStatus<Op>],
  string
>;

// An error answer of the helper ({"error":{"code","message"}}): the status, the code and the
// helper's message each on its own; or an answer that is not what the description promises
// (code "unexpected_answer", the message its text). `answer` is the whole parsed error answer,
// for the few that carry more than the envelope (an upload's offset_mismatch has `offset`).
export class HelperError<Op extends keyof operations = keyof operations> extends Error {
  readonly status: number;
  readonly code: ErrorCode<Op> | "unexpected_answer";
  readonly answer: unknown;

  constructor(status: number, code: ErrorCode<Op> | "unexpected_answer", message: string, answer?: unknown) {
    super(message);
    this.name = "HelperError";
    this.status = status;
    this.code = code;
    this.answer = answer;
  }
}
