// One IPC connection: reads lines, dispatches calls to the registry, matches responses to the
// pending table, and writes every message as one whole line.
//
// Node runs all of this on one thread, so the pending table needs no lock, and a line written in
// one synchronous step (its pieces queued back to back) can never interleave with another.

import type { Socket } from "node:net";
import { serializeArg } from "./blob";
import { decodeMessage } from "./decode";
import { describeThrown, runCall, type CallOutcome } from "./dispatch";
import { encodeMessagePieces, type Piece } from "./encode";
import type { EndpointRegistry } from "./endpoints";
import { LineSplitter } from "./framing";
import { kMaxMessageLength, MsgCall, MsgResponse, type Message, type Value } from "./message";

/** A call answered with a non-empty error text. */
export class RemoteError extends Error {
  constructor(readonly remoteMessage: string) {
    super(`remote error: ${remoteMessage}`);
    this.name = "RemoteError";
  }
}

export const kCancelledText = "call cancelled due to ipc termination";

export interface ConnectionOptions {
  /** Bytes allowed for one received line including its LF (default 2^30). */
  maxLineLength?: number;
  /**
   * Failures that no caller waits for: an undecodable line, a read error, a response for an id
   * that is not pending, a response that could not be sent. Ignored by default.
   */
  onError?: (error: Error) => void;
}

/** Lines from this size on are assembled into one buffer before they are written... */
const kAssembleMin = 64 * 1024;
/** ...and a buffer up to this size is kept for the next such line once it has gone out. */
const kKeepMax = 256 << 20;
/** Bytes encoded to Base64 at a time: small texts, and a multiple of 3 so the parts join up. */
const kBase64Slice = 3 * 16 * 1024;

interface PendingCall {
  resolve: (result: Value[] | null) => void;
  reject: (error: Error) => void;
}

export class Connection {
  /**
   * Settles once reading has ended for good: with null when the peer closed the connection,
   * otherwise with the error that ended it (an undecodable line, a line over the limit, a read
   * error, or our own `close`).
   */
  readonly readEnded: Promise<Error | null>;

  private readonly splitter: LineSplitter;
  private readonly onError: (error: Error) => void;
  private readonly pending = new Map<bigint, PendingCall>();
  private nextId = 0n;
  private processing = 0;
  private stopRequested = false;
  private reading = true;
  private closedHere = false;
  /** A line buffer free for reuse (fresh memory costs more to fill than memory in use). */
  private spareLineBuffer: Buffer | null = null;
  private settleReadEnded!: (outcome: Error | null) => void;

  constructor(
    private readonly socket: Socket,
    private readonly registry: EndpointRegistry,
    options: ConnectionOptions = {},
  ) {
    this.splitter = new LineSplitter(options.maxLineLength ?? kMaxMessageLength);
    this.onError = options.onError ?? (() => {});
    this.readEnded = new Promise((resolve) => (this.settleReadEnded = resolve));
    socket.on("data", (chunk: Buffer) => this.onData(chunk));
    socket.on("end", () => this.endReading(null));
    socket.on("error", (err) => this.endReading(err));
    socket.on("close", () => {
      this.endReading(this.closedHere ? new Error("use of closed network connection") : null);
      this.failPending();
    });
  }

  /**
   * Calls "Endpoint.Method" on the other side. `args` null sends "args":null, [] sends [];
   * Buffers among them travel as blob objects. Resolves with the result values (null when the
   * response had none); rejects with `RemoteError` for an error answer, or with the reason the
   * call could not be made or completed.
   */
  call(method: string, args: readonly Value[] | null = null): Promise<Value[] | null> {
    if (this.stopRequested) return Promise.reject(new Error("ipc is stopping"));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      let pieces: Piece[];
      try {
        pieces = encodeMessagePieces({
          type: MsgCall,
          id,
          method,
          args: args === null ? null : args.map(serializeArg),
          result: null,
          error: "",
        });
      } catch (e) {
        this.pending.delete(id);
        reject(new Error(`send call: marshal message: ${describeThrown(e)}`));
        return;
      }
      this.writeLine(pieces, (err) => {
        if (err !== null && this.pending.delete(id)) reject(new Error(`send call: write message: ${err.message}`));
      });
    });
  }

  /** Refuses new outgoing calls ("ipc is stopping") and drops incoming ones without a response. */
  stop(): void {
    this.stopRequested = true;
  }

  /** Closes the socket and fails every pending call with "call cancelled due to ipc termination". */
  close(): void {
    if (!this.closedHere) {
      this.closedHere = true;
      this.socket.destroy();
    }
    this.failPending();
  }

  /** Incoming calls whose handler has not finished yet. */
  get processingCalls(): number {
    return this.processing;
  }

  /** Outgoing calls still waiting for their response. */
  get pendingCalls(): number {
    return this.pending.size;
  }

  private onData(chunk: Buffer): void {
    if (!this.reading) return;
    // The responses answered while this chunk's lines are handled leave in one write (one
    // system call) instead of one each.
    const s = this.socket;
    s.cork();
    try {
      this.splitter.push(chunk, (line) => this.onLine(line));
    } catch (e) {
      this.endReading(e instanceof Error ? e : new Error(String(e)));
    } finally {
      s.uncork();
    }
  }

  private onLine(line: Buffer): void {
    if (!this.reading) return; // an earlier line of the same chunk failed to decode
    let msg: Message;
    try {
      msg = decodeMessage(line);
    } catch (e) {
      // Stop for good; the connection stays open and the owner decides what follows.
      this.reading = false;
      this.socket.pause();
      const err = new Error(`unmarshal message: ${describeThrown(e)}`);
      this.onError(err);
      this.settleReadEnded(err);
      return;
    }
    if (msg.type === MsgCall) this.handleCall(msg);
    else if (msg.type === MsgResponse) this.handleResponse(msg);
    // any other type is ignored
  }

  /** The bytes after the last LF still form a line, then the end or error is reported. */
  private endReading(err: Error | null): void {
    if (!this.reading) return;
    const last = this.splitter.finish();
    if (last !== null) this.onLine(last);
    if (!this.reading) return;
    this.reading = false;
    if (err !== null) this.onError(err);
    this.settleReadEnded(err);
  }

  private handleCall(msg: Message): void {
    if (this.stopRequested) return;
    this.processing++;
    let outcome: CallOutcome | Promise<CallOutcome>;
    try {
      outcome = runCall(this.registry, msg.method, msg.args);
      if (!(outcome instanceof Promise)) {
        // A handler that returned a plain value is answered right here, in the same read.
        this.respond(msg.id, outcome);
        this.processing--;
        return;
      }
    } catch (e) {
      this.processing--;
      this.onError(new Error(`handle call for id=${msg.id}: ${describeThrown(e)}`));
      return;
    }
    outcome
      .then((o) => this.respond(msg.id, o))
      .catch((e: unknown) => this.onError(new Error(`handle call for id=${msg.id}: ${describeThrown(e)}`)))
      .finally(() => this.processing--);
  }

  private respond(id: bigint, outcome: CallOutcome): void {
    let pieces: Piece[];
    try {
      pieces = responsePieces(id, outcome);
    } catch (e) {
      const err = new Error(`send response for id=${id}: marshal message: ${describeThrown(e)}`);
      this.onError(err);
      // Answer all the same, so that the caller is not left waiting for a reply that never comes.
      pieces = responsePieces(id, { result: null, error: err.message });
    }
    this.writeLine(pieces, (err) => {
      if (err !== null) this.onError(new Error(`send response for id=${id}: write message: ${err.message}`));
    });
  }

  private handleResponse(msg: Message): void {
    const call = this.pending.get(msg.id);
    if (call === undefined) {
      this.onError(new Error(`received response for unknown call id: ${msg.id}`));
      return;
    }
    this.pending.delete(msg.id);
    if (msg.error !== "") call.reject(new RemoteError(msg.error));
    else call.resolve(msg.result);
  }

  private failPending(): void {
    if (this.pending.size === 0) return;
    const calls = [...this.pending.values()];
    this.pending.clear();
    for (const call of calls) call.reject(new Error(kCancelledText));
  }

  /**
   * Queues one whole line with its LF as a single write; `done` learns whether it was sent.
   * Big lines are assembled into one buffer, Base64 pieces encoded straight into it.
   */
  private writeLine(pieces: Piece[], done: (err: Error | null) => void): void {
    const s = this.socket;
    if (s.destroyed || !s.writable) {
      queueMicrotask(() => done(new Error("use of closed network connection")));
      return;
    }
    const finished = (err?: Error | null): void => done(err ?? null);
    const only = pieces[0];
    if (pieces.length === 1 && typeof only === "string" && only.length < kAssembleMin) {
      s.write(only + "\n", finished);
      return;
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
    s.write(line.subarray(0, at), (err?: Error | null) => {
      // The socket is done with the buffer now, so the next big line may fill it.
      if (line.length <= kKeepMax && (this.spareLineBuffer === null || this.spareLineBuffer.length < line.length)) {
        this.spareLineBuffer = line;
      }
      finished(err);
    });
  }
}

function responsePieces(id: bigint, outcome: CallOutcome): Piece[] {
  return encodeMessagePieces({ type: MsgResponse, id, method: "", args: null, result: outcome.result, error: outcome.error });
}
