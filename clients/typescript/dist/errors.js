// An error answer of the helper ({"error":{"code","message"}}): the status, the code and the
// helper's message each on its own; or an answer that is not what the description promises
// (code "unexpected_answer", the message its text). `answer` is the whole parsed error answer,
// for the few that carry more than the envelope (an upload's offset_mismatch has `offset`).
export class HelperError extends Error {
    status;
    code;
    answer;
    constructor(status, code, message, answer) {
        super(message);
        this.name = "HelperError";
        this.status = status;
        this.code = code;
        this.answer = answer;
    }
}
