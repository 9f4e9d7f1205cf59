// Splits a byte stream into LF-terminated lines.
//
// Received chunks are kept in a list and only the newly arrived bytes are searched for LF, so a
// line of hundreds of megabytes costs one scan and one concatenation, however many socket reads
// it arrives in. Big lines are concatenated into a buffer that is kept for the next big line:
// writing into memory already in use is several times faster than into fresh pages, which the
// system must first map and zero.

import { kMaxMessageLength } from "./message";

const kLF = 0x0a;
const kCR = 0x0d;
/** Lines from this size on are assembled in the reused buffer... */
const kReuseMin = 1 << 20;
/** ...and a buffer up to this size is kept for reuse. */
const kReuseMax = 256 << 20;

/** The read error for a line that does not fit, with its LF, into the limit. */
export class LineTooLongError extends Error {
  constructor(readonly limit: number) {
    super(`read message: line exceeds the limit of ${limit} bytes`);
    this.name = "LineTooLongError";
  }
}

export class LineSplitter {
  private chunks: Buffer[] = [];
  /** Bytes held in `chunks`: the start of a line whose LF has not arrived yet. */
  private heldBytes = 0;
  private failed = false;
  private scratch: Buffer | null = null;

  /** @param maxLineLength bytes allowed for one line including its LF. */
  constructor(private readonly maxLineLength: number = kMaxMessageLength) {}

  /**
   * Feeds received bytes and hands each line they complete to `onLine`, without LF and without a
   * CR right before it. A line is valid only during its callback: a later line may reuse its
   * memory. Lines are delivered in order before any failure: once a line cannot fit,
   * `LineTooLongError` is thrown and the splitter stays failed.
   */
  push(chunk: Buffer, onLine: (line: Buffer) => void): void {
    if (this.failed) throw new LineTooLongError(this.maxLineLength);
    let start = 0;
    for (;;) {
      const lf = chunk.indexOf(kLF, start);
      if (lf < 0) break;
      if (this.heldBytes + (lf - start) + 1 > this.maxLineLength) return this.fail();
      let line: Buffer;
      if (this.chunks.length === 0) {
        line = chunk.subarray(start, lf);
      } else {
        this.chunks.push(chunk.subarray(start, lf));
        line = this.takeHeld(this.heldBytes + (lf - start));
      }
      start = lf + 1;
      onLine(stripCR(line));
    }
    if (start < chunk.length) {
      const rest = chunk.length - start;
      // Even an LF in the very next byte would not fit any more.
      if (this.heldBytes + rest >= this.maxLineLength) return this.fail();
      // The socket does not reuse the memory of a chunk it handed out, so a view is safe.
      this.chunks.push(start === 0 ? chunk : chunk.subarray(start));
      this.heldBytes += rest;
    }
  }

  /** The bytes after the last LF as one last line (CR stripped), or null when there are none. */
  finish(): Buffer | null {
    if (this.failed || this.heldBytes === 0) return null;
    const line = stripCR(this.takeHeld(this.heldBytes));
    this.scratch = null;
    return line;
  }

  /** Joins the held chunks (`total` bytes) into one line and empties the list. */
  private takeHeld(total: number): Buffer {
    const chunks = this.chunks;
    this.chunks = [];
    this.heldBytes = 0;
    if (total < kReuseMin) return Buffer.concat(chunks, total);
    let out = this.scratch;
    if (out === null || out.length < total) {
      out = Buffer.allocUnsafe(total);
      this.scratch = total <= kReuseMax ? out : null;
    }
    let at = 0;
    for (const c of chunks) at += c.copy(out, at);
    return out.subarray(0, total);
  }

  private fail(): never {
    this.failed = true;
    this.chunks = [];
    this.heldBytes = 0;
    this.scratch = null;
    throw new LineTooLongError(this.maxLineLength);
  }
}

function stripCR(line: Buffer): Buffer {
  return line.length > 0 && line[line.length - 1] === kCR ? line.subarray(0, line.length - 1) : line;
}
