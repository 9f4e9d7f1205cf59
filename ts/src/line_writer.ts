// Writes whole message lines to the connection's writer, each as a single write with its LF, and
// keeps count of what waits in the writer's queue so that the connection can bound its output.
//
// A small line goes out as one string. A big one is assembled into one buffer, its Base64 pieces
// encoded straight into it, and that buffer is kept for the next big line once the socket has
// copied it out: filling fresh memory costs more than filling memory already in use.

import { Socket } from "node:net";
import type { Writable } from "node:stream";
import type { Piece } from "./encode";
import { closedError } from "./errors";

/**
 * What one write waiting in the writer's queue costs besides its bytes (its request, callback
 * and queue entry; about 1 KiB as measured). The bound counts it, so that a flood of small
 * answers is held to it as a few big ones are, instead of taking twenty times its memory.
 */
export const kQueuedWriteCost = 1024;

/** Lines from this size on are assembled into one buffer before they are written... */
const kAssembleMin = 64 * 1024;
/** ...and a buffer up to this size is kept for the next such line once it has gone out. */
const kKeepMax = 256 << 20;
/** Bytes encoded to Base64 at a time: small texts, and a multiple of 3 so the parts join up. */
const kBase64Slice = 3 * 16 * 1024;

export class LineWriter {
  /** Writes handed to the writer whose callback has not come yet. */
  private queuedWrites = 0;
  /** A line buffer free for reuse. */
  private spareLineBuffer: Buffer | null = null;
  /**
   * Whether a written line's buffer is ours again once its write has finished. A socket has
   * copied the bytes to the system by then; another stream (a PassThrough) may have handed that
   * very Buffer to its reader, who may keep it.
   */
  private readonly reuseLineBuffers: boolean;

  constructor(private readonly stream: Writable) {
    this.reuseLineBuffers = stream instanceof Socket;
  }

  /** The bytes waiting in the writer's queue, each queued write counted `kQueuedWriteCost` more. */
  get pendingCost(): number {
    return this.stream.writableLength + this.queuedWrites * kQueuedWriteCost;
  }

  /**
   * Queues one whole line with its LF as a single write; `done` learns whether it was sent.
   * Returns whether the line was queued (false when the writer is closed already; `done` then
   * hears so in a microtask).
   */
  write(pieces: Piece[], done: (err: Error | null) => void): boolean {
    const s = this.stream;
    if (s.destroyed || !s.writable) {
      queueMicrotask(() => done(closedError()));
      return false;
    }
    const finished = (err?: Error | null): void => {
      this.queuedWrites--;
      done(err ?? null);
    };
    const only = pieces[0];
    if (pieces.length === 1 && typeof only === "string" && only.length < kAssembleMin) {
      this.queuedWrites++;
      s.write(only + "\n", finished);
      return true;
    }
    let total = 1;
    for (const p of pieces) total += typeof p === "string" ? Buffer.byteLength(p) : Math.ceil(p.length / 3) * 4;
    let out = this.spareLineBuffer;
    if (out !== null && out.length >= total) this.spareLineBuffer = null;
    else out = Buffer.allocUnsafe(total);
    let at = 0;
    for (const p of pieces) {
      if (typeof p === "string") {
        at += out.write(p, at, "utf8");
        continue;
      }
      for (let i = 0; i < p.length; i += kBase64Slice) {
        at += out.write(p.toString("base64", i, Math.min(i + kBase64Slice, p.length)), at, "latin1");
      }
    }
    out[at++] = 0x0a;
    const line = out;
    this.queuedWrites++;
    s.write(line.subarray(0, at), (err?: Error | null) => {
      // The writer is done with the buffer now, so the next big line may fill it.
      if (this.reuseLineBuffers && line.length <= kKeepMax && (this.spareLineBuffer === null || this.spareLineBuffer.length < line.length)) {
        this.spareLineBuffer = line;
      }
      finished(err);
    });
    return true;
  }
}
