// A resumable upload driven to its end: the content in parts, each part sent again from where
// the helper stands after a dropped connection, then the commit.
import { HelperError } from "./errors.js";

export type UploadSource = Uint8Array | string | AsyncIterable<Uint8Array | string>;

export interface UploadFileOptions {
  // An upload begun earlier (its id): the source is the whole content again, and the bytes the
  // helper has staged already are skipped.
  resume?: string;
  // Told the new upload's id before the first part, to resume it after this process ends.
  onUpload?: (id: string) => void;
  // Checked by the helper: parts past `size` are refused, and the commit checks size and digest.
  size?: number;
  sha256?: string;
  // As for writeFile: the target's SHA-256, or "absent"; checked at the commit.
  ifMatch?: string;
  parents?: boolean;
  // Bytes per part (default 8 MiB); one part is held in memory to be sent again.
  partSize?: number;
  // Attempts in a row that fail without progress before giving up (default 5); the pauses
  // between them double from 100 ms.
  retries?: number;
}

// The calls uploadFile makes, so that it does not depend on the client class.
export interface UploadCalls {
  position(id: string): Promise<{ offset: number }>;
  part(id: string, offset: number, data: Uint8Array): Promise<{ offset: number }>;
}

// Sends `source` from its start into upload `id`, which stands at `offset`: parts the helper
// has are skipped, and a part cut off is sent again from the offset the helper reports.
// Resolves with the offset after the last byte.
export async function sendParts(calls: UploadCalls, id: string, offset: number, source: UploadSource,
                                options: UploadFileOptions): Promise<number> {
  const retries = options.retries ?? 5;
  let end = 0;
  for await (const part of partsOf(source, options.partSize ?? 8 << 20)) {
    const start = end;
    end += part.length;
    let failures = 0;
    while (offset < end) {
      if (offset < start) throw new Error(`upload ${id} stands at ${offset}, before the part at ${start} in hand`);
      try {
        offset = (await calls.part(id, offset, part.subarray(offset - start))).offset;
        failures = 0;
      } catch (err) {
        const answer = err instanceof HelperError ? (err.answer as { offset?: unknown } | undefined) : undefined;
        if (err instanceof HelperError && (err.code as string) === "offset_mismatch" && typeof answer?.offset === "number") {
          // Someone (a part that arrived after all) moved it on: go on from there.
          offset = answer.offset;
        } else if (err instanceof HelperError && err.status !== 500) {
          throw err;
        } else {
          // A dropped connection (or a part whose body stopped arriving): the helper kept
          // what arrived; ask where it stands.
          if (++failures > retries) throw err;
          await pause(100 * 2 ** (failures - 1));
          offset = (await retried(() => calls.position(id), retries)).offset;
        }
      }
    }
  }
  if (offset > end) throw new Error(`upload ${id} holds ${offset} bytes, more than the ${end} of the source`);
  return offset;
}

// The source in pieces of `size` bytes (the last one shorter).
async function* partsOf(source: UploadSource, size: number): AsyncGenerator<Uint8Array> {
  if (typeof source === "string" || source instanceof Uint8Array) {
    const bytes = typeof source === "string" ? Buffer.from(source, "utf8") : source;
    for (let at = 0; at < bytes.length; at += size) yield bytes.subarray(at, at + size);
    return;
  }
  let held: Uint8Array[] = [];
  let heldBytes = 0;
  for await (const chunk of source) {
    let bytes = typeof chunk === "string" ? Buffer.from(chunk, "utf8") : chunk;
    while (heldBytes + bytes.length >= size) {
      const take = size - heldBytes;
      held.push(bytes.subarray(0, take));
      yield Buffer.concat(held);
      bytes = bytes.subarray(take);
      held = [];
      heldBytes = 0;
    }
    if (bytes.length > 0) {
      held.push(bytes);
      heldBytes += bytes.length;
    }
  }
  if (heldBytes > 0) yield Buffer.concat(held);
}

async function retried<T>(call: () => Promise<T>, retries: number): Promise<T> {
  for (let failures = 0; ; ) {
    try {
      return await call();
    } catch (err) {
      if (err instanceof HelperError || ++failures > retries) throw err;
      await pause(100 * 2 ** (failures - 1));
    }
  }
}

function pause(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
