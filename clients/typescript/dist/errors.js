// An error answer of the helper ({"error":{"code","message"}}): the status, the code and the
// helper's message each on its own; or an answer that is not what the description promises
// (code "unexpected_answer", the message its text).
export class HelperError extends Error {
    status;
    code;
    constructor(status, code, message) {
        super(message);
        this.name = "HelperError";
        this.status = status;
        this.code = code;
    }
}
