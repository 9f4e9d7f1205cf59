// One IPC connection: reads lines, dispatches calls to the registry, matches responses to the
// pending table, and writes every message as one whole line (line_writer.ts). It runs over any
// byte stream pair (see transport.ts); a Unix socket to the parent is the usual one.
//
// Node runs all of this on one thread, so the pending table needs no lock, and a line written in
// one synchronous step (its pieces queued back to back) can never interleave with another.
//
// Output is bounded: a stream write never fails for want of room, it queues, so a peer that
// sends calls and does not read their answers would make that queue grow without end. Once the
// bytes waiting to go out pass `maxPendingOutput`, no further call is started: calls already read
// wait in order, the reader is paused (the peer's writes back up behind it), and everything
// resumes when the writer reports 'drain'. Responses to our own calls that were already read are
// still delivered, but nothing new is read, responses included, until the peer has taken our
// output; a peer that stops reading until we answer it and we stop reading until it reads
// deadlocks, as two bounded pipes do. Nothing is dropped or reordered on the way; only when reading
// ends for good are the calls still held back dropped, like the unread input behind them.

import { serializeArg } from "./blob";
import { decodeMessage } from "./decode";
import { describeThrown, runCall, type CallOutcome } from "./dispatch";
import { encodeMessagePieces, type Piece } from "./encode";
import type { EndpointRegistry } from "./endpoints";
import {
  abortedBy,
  cancelledByPeer,
  closedError,
  ConnectionError,
  kCancelledText,
  kContextCanceledText,
  kDeadlineExceededText,
  RemoteError,
} from "./errors";
import { LineSplitter } from "./framing";
import { LineWriter } from "./line_writer";
import { kMaxMessageLength, kMsgCall, kMsgCancel, kMsgResponse, type Message, type Value } from "./message";
import type { Readable, Writable } from "node:stream";
import { startTimer } from "./timer";
import { transportEnds, type Transport } from "./transport";

/**
 * Default bound on the bytes queued on the writer and not yet sent, above which no further
 * incoming call is started and reading pauses until the queue has drained.
 */
export const kMaxPendingOutput = 4 << 20;

export interface ConnectionOptions {
  /** Bytes allowed for one received line including its LF (default 2^30). */
  maxLineLength?: number;
  /**
   * Failures that no caller waits for, ignored by default: an undecodable or over-long line, a
   * response for an id never issued ("protocol"), a response that could not be sent ("protocol"
   * when it could not be encoded, "closed" when the write failed), a read error of the stream.
   * The end of our own `close` is not reported, nor the answers of handlers that end after it.
   */
  onError?: (error: Error) => void;
  /**
   * Bytes waiting to be sent (each queued write counted with 1 KiB more for its bookkeeping)
   * above which reading pauses until they have drained (default `kMaxPendingOutput`). One call is
   * always let in however large its answer, so the queue may pass the bound by one answer (with
   * every call read in the same read held back). A bound below the writer's
   * writableHighWaterMark in bytes acts as that mark.
   */
  maxPendingOutput?: number;
}

/** How one call may end early on this side, besides the connection's end. */
export interface CallOptions {
  /**
   * Ends the wait when it aborts: the call rejects with `ConnectionError` "cancelled" ("context
   * canceled"), or "timeout" ("context deadline exceeded") when the abort's reason is a
   * TimeoutError, as with `AbortSignal.timeout`, or a `ConnectionError` "timeout", as a handler's
   * signal ended by its caller's deadline has. An already aborted signal sends nothing; one that
   * aborts once the call's line went out sends the peer a cancel line naming the kind.
   */
  signal?: AbortSignal | undefined;
  /**
   * Ends the wait after this many milliseconds with `ConnectionError` "timeout" ("context deadline
   * exceeded"). Infinity or leaving it out waits as long as the connection lives.
   */
  timeoutMs?: number | undefined;
}

/**
 * Ids of calls given up on (by signal or deadline) whose answer may still come, so that it is
 * dropped quietly; beyond this many the oldest are forgotten, and a response to one of those
 * is reported as one for an unknown id.
 */
export const kMaxAbandonedIds = 4096;

interface PendingCall {
  resolve: (result: Value[] | null) => void;
  reject: (error: Error) => void;
  /** Stops the call's timer and signal listener; every way out of the table runs it. */
  release: () => void;
}

const kNothingToRelease = (): void => {};

export class Connection {
  /**
   * Settles once reading has ended for good: with null when the peer closed the connection,
   * otherwise with the error that ended it: a `ConnectionError` "protocol" for an undecodable
   * line or a line over the limit, "closed" for our own `close`, or the stream's own read error.
   */
  readonly readEnded: Promise<Error | null>;

  private readonly reader: Readable;
  private readonly writer: Writable;
  private readonly writerApart: boolean;
  private readonly lines: LineWriter;
  private readonly splitter: LineSplitter;
  private readonly onError: (error: Error) => void;
  private readonly maxPendingOutput: number;
  private readonly pending = new Map<bigint, PendingCall>();
  /** Oldest first, as a Set iterates; ids only grow, so one is never reused while in here. */
  private readonly abandoned = new Set<bigint>();
  /**
   * The signals of incoming calls still running whose handler took one, by the caller's id (a
   * peer may run two calls under one id; a cancel ends both). Calls whose handler takes no signal
   * are not in here: there is nothing to end.
   */
  private readonly running = new Map<bigint, AbortController[]>();
  /** Why the handlers' signals ended once this side stopped or the connection ended. */
  private endedHandlers: ConnectionError | null = null;
  private nextId = 0n;
  private processing = 0;
  /** Resolved, and emptied, each time the last running handler finishes. */
  private idleWaiters: Array<() => void> = [];
  private stopRequested = false;
  private reading = true;
  private closedHere = false;
  /** Why reading failed for good, so that calls made afterwards need not wait forever. */
  private readFailure: Error | null = null;
  /** Set while the output is above the bound: reading is paused until 'drain'. */
  private outputFull = false;
  /** Calls read while the output was full, to be started in order once it has drained. */
  private heldCalls: Message[] = [];
  /** Cancels read for held calls, by id: such a call starts with its signal ended. */
  private readonly heldCancels = new Map<bigint, ConnectionError>();
  private settleReadEnded!: (outcome: Error | null) => void;

  /** @param transport a connected net.Socket, or a reader and a writer apart. */
  constructor(
    transport: Transport,
    private readonly registry: EndpointRegistry,
    options: ConnectionOptions = {},
  ) {
    ({ reader: this.reader, writer: this.writer, apart: this.writerApart } = transportEnds(transport));
    this.lines = new LineWriter(this.writer);
    this.splitter = new LineSplitter(options.maxLineLength ?? kMaxMessageLength);
    this.onError = options.onError ?? (() => {});
    this.maxPendingOutput = options.maxPendingOutput ?? kMaxPendingOutput;
    this.readEnded = new Promise((resolve) => (this.settleReadEnded = resolve));
    const reader = this.reader;
    reader.on("data", (chunk: Buffer) => this.onData(chunk));
    reader.on("end", () => this.endReading(null));
    reader.on("error", (err) => this.endReading(err));
    reader.on("close", () => {
      this.endReading(this.closedHere ? closedError() : null);
      this.dropHeldCalls();
      this.failPending();
      this.endHandlers(new ConnectionError("closed", kCancelledText));
    });
    // A writer of its own reports its failures to the write callbacks; the listener only keeps
    // an 'error' event from being thrown.
    if (this.writerApart) this.writer.on("error", () => {});
  }

  /**
   * Calls "Endpoint.Method" on the other side. `args` null sends "args":null, [] sends [];
   * Buffers among them travel as blob objects. Resolves with the result values (null when the
   * response had none); rejects with `RemoteError` for an error answer and with `ConnectionError`
   * for everything else (see its codes): the connection ending before the answer comes, or the
   * call not going out at all. `options` bound the wait (see `CallOptions`); a call ended that
   * way leaves the connection as it was, its late answer dropped unseen.
   */
  call(method: string, args: readonly Value[] | null = null, options: CallOptions = {}): Promise<Value[] | null> {
    const { signal, timeoutMs } = options;
    if (timeoutMs !== undefined && !(timeoutMs >= 0)) {
      return Promise.reject(new RangeError(`timeoutMs must be a number of milliseconds >= 0, got ${timeoutMs}`));
    }
    if (this.stopRequested) return Promise.reject(new ConnectionError("closed", "ipc is stopping"));
    // Reading has failed for good on a transport still open: no response could ever come.
    if (this.readFailure !== null && !this.writer.destroyed) return Promise.reject(cancelledBy(this.readFailure));
    if (signal?.aborted === true) return Promise.reject(abortedBy(signal));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const call: PendingCall = { resolve, reject, release: kNothingToRelease };
      this.pending.set(id, call);
      let pieces: Piece[];
      try {
        pieces = encodeMessagePieces({
          type: kMsgCall,
          id,
          method,
          args: args === null ? null : args.map(serializeArg),
          result: null,
          error: "",
        });
      } catch (e) {
        this.take(id);
        reject(new ConnectionError("protocol", `send call: marshal message: ${describeThrown(e)}`, { cause: e }));
        return;
      }
      const sent = this.writeLine(pieces, (err) => {
        if (err !== null && this.take(id) !== undefined) {
          reject(new ConnectionError("closed", `send call: write message: ${err.message}`, { cause: err }));
        }
      });
      // Armed only while the call still waits: a write failing at once may have ended it already.
      const bounded = signal !== undefined || timeoutMs !== undefined;
      if (bounded && this.pending.has(id)) this.bound(id, call, signal, timeoutMs ?? Infinity, sent);
    });
  }

  /**
   * Arms the call's signal and deadline; whichever comes first abandons it and, when the call's
   * line went out, tells the peer with a cancel line that names the kind.
   */
  private bound(id: bigint, call: PendingCall, signal: AbortSignal | undefined, timeoutMs: number, sent: boolean): void {
    const abandon = (error: ConnectionError): void => {
      if (this.take(id) === undefined) return; // answered or failed in the meantime
      this.abandoned.add(id);
      if (this.abandoned.size > kMaxAbandonedIds) this.abandoned.delete(this.abandoned.values().next().value!);
      if (sent) this.sendCancel(id, error.code === "timeout" ? kDeadlineExceededText : kContextCanceledText);
      call.reject(error);
    };
    const onAbort = (): void => abandon(abortedBy(signal!));
    const stopTimer = startTimer(timeoutMs, () => abandon(new ConnectionError("timeout", kDeadlineExceededText)));
    signal?.addEventListener("abort", onAbort, { once: true });
    call.release = () => {
      stopTimer();
      signal?.removeEventListener("abort", onAbort);
    };
  }

  /** Removes a pending call from the table and stops its timer and listener. */
  private take(id: bigint): PendingCall | undefined {
    const call = this.pending.get(id);
    if (call === undefined) return undefined;
    this.pending.delete(id);
    call.release();
    return call;
  }

  /**
   * Refuses new outgoing calls ("ipc is stopping") and drops incoming ones without a response;
   * the signals of the handlers still running end with a `ConnectionError` "closed" ("ipc is
   * stopping").
   */
  stop(): void {
    this.stopRequested = true;
    this.endHandlers(new ConnectionError("closed", "ipc is stopping"));
  }

  /**
   * Closes the transport and fails every pending call with a `ConnectionError` ("call cancelled due
   * to ipc termination"), then ends the running handlers' signals with one alike; calls held back
   * by a full output are dropped unanswered.
   */
  close(): void {
    if (!this.closedHere) {
      this.closedHere = true;
      this.reader.destroy();
      if (this.writerApart) this.writer.destroy();
    }
    this.dropHeldCalls();
    this.failPending();
    this.endHandlers(new ConnectionError("closed", kCancelledText));
  }

  /** Incoming calls whose handler has not finished yet. */
  get processingCalls(): number {
    return this.processing;
  }

  /** Settles once no incoming call's handler is running (at once when none is). */
  whenIdle(): Promise<void> {
    if (this.processing === 0) return Promise.resolve();
    return new Promise((resolve) => this.idleWaiters.push(resolve));
  }

  /** Outgoing calls still waiting for their response. */
  get pendingCalls(): number {
    return this.pending.size;
  }

  /** True while reading is paused because the output waiting to be sent is above the bound. */
  get inputPaused(): boolean {
    return this.outputFull;
  }

  private onData(chunk: Buffer): void {
    if (!this.reading) return;
    // The responses answered while this chunk's lines are handled leave in one write (one
    // system call) instead of one each.
    const w = this.writer;
    w.cork();
    try {
      this.splitter.push(chunk, (line) => this.onLine(line));
    } catch (e) {
      // The only failure of the splitter: a line over the limit.
      this.endReading(new ConnectionError("protocol", describeThrown(e), { cause: e }));
    } finally {
      w.uncork();
    }
  }

  private onLine(line: Buffer): void {
    if (!this.reading) return; // an earlier line of the same chunk failed to decode
    let msg: Message;
    try {
      msg = decodeMessage(line);
    } catch (e) {
      // Stop for good; the connection stays open and the owner decides what follows.
      this.reader.pause();
      this.stopReading(new ConnectionError("protocol", `unmarshal message: ${describeThrown(e)}`, { cause: e }));
      return;
    }
    if (msg.type === kMsgCall) {
      // Behind calls already held back, a call waits its turn even once the output has drained.
      if (this.outputFull || this.heldCalls.length > 0) this.heldCalls.push(msg);
      else this.handleCall(msg);
    } else if (msg.type === kMsgResponse) {
      this.handleResponse(msg); // sends nothing, so the output bound does not hold it back
    } else if (msg.type === kMsgCancel) {
      this.handleCancel(msg); // nor does this
    }
    // any other type is ignored
  }

  /** The bytes after the last LF still form a line, then the end or error is reported. */
  private endReading(err: Error | null): void {
    if (!this.reading) return;
    const last = this.splitter.finish();
    if (last !== null) this.onLine(last);
    if (!this.reading) return;
    this.stopReading(err);
  }

  /**
   * Reading has ended for good, so no response can arrive any more: the calls waiting for one
   * fail now, whatever else is going on, and the failure is reported before `readEnded` settles.
   */
  private stopReading(err: Error | null): void {
    this.reading = false;
    this.dropHeldCalls();
    if (err !== null) {
      this.readFailure = err;
      // Our own close is no failure to report.
      if (!this.closedHere) this.onError(err);
    }
    this.failPending(err ?? undefined);
    this.settleReadEnded(err);
  }

  /** Called after every write: pauses reading once the output queue has passed the bound. */
  private checkOutput(): void {
    const w = this.writer;
    // Above the bound the writer has refused more (writableNeedDrain), so 'drain' is sure to
    // come once the queue is empty; a bound below the writer's own mark waits for that mark.
    if (this.outputFull || !w.writableNeedDrain) return;
    if (this.lines.pendingCost <= this.maxPendingOutput) return;
    this.outputFull = true;
    this.reader.pause();
    w.once("drain", () => this.onDrain());
  }

  /** Starts the held calls in order while the output has room, then reads on. */
  private onDrain(): void {
    this.outputFull = false;
    if (!this.reading) return;
    const w = this.writer;
    w.cork();
    try {
      let next = 0;
      while (next < this.heldCalls.length && !this.outputFull) this.handleCall(this.heldCalls[next++]!);
      this.heldCalls = this.heldCalls.slice(next);
    } finally {
      w.uncork();
    }
    if (!this.outputFull && this.reading) this.reader.resume();
  }

  private handleCall(msg: Message): void {
    if (this.stopRequested) return;
    this.processing++;
    let controller: AbortController | undefined;
    const early = this.heldCancels.get(msg.id);
    if (early !== undefined) this.heldCancels.delete(msg.id);
    const signalFor = (): AbortSignal => (controller = this.track(msg.id, early)).signal;
    let outcome: CallOutcome | Promise<CallOutcome>;
    try {
      outcome = runCall(this.registry, msg.method, msg.args, signalFor);
      if (!(outcome instanceof Promise)) {
        // A handler that returned a plain value is answered right here, in the same read.
        this.untrack(msg.id, controller);
        this.respond(msg.id, outcome);
        this.handlerDone();
        return;
      }
    } catch (e) {
      this.untrack(msg.id, controller);
      this.handlerDone();
      this.onError(new Error(`handle call for id=${msg.id}: ${describeThrown(e)}`));
      return;
    }
    outcome
      .then((o) => this.respond(msg.id, o))
      .catch((e: unknown) => this.onError(new Error(`handle call for id=${msg.id}: ${describeThrown(e)}`)))
      .finally(() => {
        this.untrack(msg.id, controller);
        this.handlerDone();
      });
  }

  private handlerDone(): void {
    if (--this.processing > 0 || this.idleWaiters.length === 0) return;
    const waiters = this.idleWaiters;
    this.idleWaiters = [];
    for (const wake of waiters) wake();
  }

  /**
   * A signal for the incoming call `id`, which a cancel for that id ends; `early` is the cancel
   * read while the call was held back.
   */
  private track(id: bigint, early: ConnectionError | undefined): AbortController {
    const controller = new AbortController();
    // Stopping, the end or the caller's cancel came first: the handler starts with its signal ended.
    const ended = this.endedHandlers ?? early;
    if (ended !== undefined) {
      controller.abort(ended);
      return controller;
    }
    const list = this.running.get(id);
    if (list === undefined) this.running.set(id, [controller]);
    else list.push(controller);
    return controller;
  }

  /** The call's handler has finished: a cancel for its id no longer reaches it. */
  private untrack(id: bigint, controller: AbortController | undefined): void {
    if (controller === undefined) return;
    const list = this.running.get(id);
    if (list === undefined) return;
    const at = list.indexOf(controller);
    if (at < 0) return;
    if (list.length === 1) this.running.delete(id);
    else list.splice(at, 1);
  }

  /** The peer gave up on its call `id`: the handler's signal ends with the kind it names. */
  private handleCancel(msg: Message): void {
    const list = this.running.get(msg.id);
    if (list === undefined) {
      // A call held back by a full output starts with its signal ended; any other id is finished
      // already, never made, or its handler takes no signal.
      if (this.heldCalls.some((m) => m.id === msg.id)) this.heldCancels.set(msg.id, cancelledByPeer(msg.error));
      return;
    }
    this.running.delete(msg.id);
    const reason = cancelledByPeer(msg.error);
    for (const controller of list) controller.abort(reason);
  }

  /** The calls held back are dropped unanswered, and the cancels read for them with them. */
  private dropHeldCalls(): void {
    this.heldCalls = [];
    this.heldCancels.clear();
  }

  /** Ends the signal of every handler still running, and of every one started from now on. */
  private endHandlers(reason: ConnectionError): void {
    if (this.endedHandlers !== null) return;
    this.endedHandlers = reason;
    const lists = [...this.running.values()];
    this.running.clear();
    for (const list of lists) for (const controller of list) controller.abort(reason);
  }

  /** Tells the peer that our call `id` was given up; sent after the call's own line. */
  private sendCancel(id: bigint, why: string): void {
    const pieces = encodeMessagePieces({ type: kMsgCancel, id, method: "", args: null, result: null, error: why });
    // A cancel that cannot be written is no news: the connection's end has failed the call already.
    this.writeLine(pieces, () => {});
  }

  private respond(id: bigint, outcome: CallOutcome): void {
    // Closed here: a handler that ends after it (its signal ended) has no one to answer.
    if (this.closedHere) return;
    let pieces: Piece[];
    try {
      pieces = responsePieces(id, outcome);
    } catch (e) {
      const err = new ConnectionError("protocol", `send response for id=${id}: marshal message: ${describeThrown(e)}`, {
        cause: e,
      });
      this.onError(err);
      // Answer all the same, so that the caller is not left waiting for a reply that never comes.
      pieces = responsePieces(id, { result: null, error: err.message });
    }
    this.writeLine(pieces, (err) => {
      if (err !== null) {
        this.onError(new ConnectionError("closed", `send response for id=${id}: write message: ${err.message}`, { cause: err }));
      }
    });
  }

  private handleResponse(msg: Message): void {
    const call = this.take(msg.id);
    if (call === undefined) {
      // The caller gave up on this one; its answer is no news to anyone.
      if (this.abandoned.delete(msg.id)) return;
      this.onError(new ConnectionError("protocol", `received response for unknown call id: ${msg.id}`));
      return;
    }
    if (msg.error !== "") call.reject(new RemoteError(msg.error));
    else call.resolve(msg.result);
  }

  private failPending(cause?: Error): void {
    if (this.pending.size === 0) return;
    const calls = [...this.pending.values()];
    this.pending.clear();
    for (const call of calls) {
      call.release();
      call.reject(cancelledBy(cause));
    }
  }

  /**
   * Queues one whole line with its LF as a single write (see LineWriter), then pauses reading
   * should the output have passed the bound. Returns whether the line was queued.
   */
  private writeLine(pieces: Piece[], done: (err: Error | null) => void): boolean {
    const queued = this.lines.write(pieces, done);
    if (queued) this.checkOutput();
    return queued;
  }
}

function responsePieces(id: bigint, outcome: CallOutcome): Piece[] {
  return encodeMessagePieces({ type: kMsgResponse, id, method: "", args: null, result: outcome.result, error: outcome.error });
}

/**
 * What a call that the end of the connection cut short fails with: "protocol" when the peer's
 * data ended the reading, "closed" for every other end; the reading's failure is the cause.
 */
function cancelledBy(cause: Error | undefined): ConnectionError {
  const code = cause instanceof ConnectionError && cause.code === "protocol" ? "protocol" : "closed";
  return new ConnectionError(code, kCancelledText, cause === undefined ? undefined : { cause });
}
