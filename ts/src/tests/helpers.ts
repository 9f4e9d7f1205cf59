// Shared pieces of the tests: temporary socket paths, an in-memory stream pair, a raw peer that
// speaks lines, null-prototype objects as the decoder builds them, and a clock moved by hand.

import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer, type Server, type Socket } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { PassThrough, type Readable, type Writable } from "node:stream";
import type { TestContext } from "node:test";
import { ConnectionError, type ConnectionErrorCode } from "../errors";
import type { Value } from "../message";
import { transportEnds, type StreamPair, type Transport } from "../transport";

/** A fresh directory for socket files, removed by the returned cleanup. */
export function tempSocketPath(): { path: string; cleanup: () => void } {
  const dir = mkdtempSync(join(tmpdir(), "velmor-ts-"));
  return { path: join(dir, "ipc.sock"), cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

/** Two crossed PassThrough streams: what one end writes, the other reads. */
export function memoryPair(): { ours: StreamPair; theirs: StreamPair } {
  const toUs = new PassThrough();
  const toThem = new PassThrough();
  return { ours: { readable: toUs, writable: toThem }, theirs: { readable: toThem, writable: toUs } };
}

/** The parent's end of a connection, seen as raw lines. */
export class RawPeer {
  readonly reader: Readable;
  readonly writer: Writable;
  private buffered = "";
  private readonly lines: string[] = [];
  private waiters: Array<() => void> = [];
  ended = false;

  constructor(transport: Transport) {
    ({ reader: this.reader, writer: this.writer } = transportEnds(transport));
    const reader = this.reader;
    reader.setEncoding("utf8");
    reader.on("data", (s: string) => {
      this.buffered += s;
      for (let lf = this.buffered.indexOf("\n"); lf >= 0; lf = this.buffered.indexOf("\n")) {
        this.lines.push(this.buffered.slice(0, lf));
        this.buffered = this.buffered.slice(lf + 1);
      }
      this.wake();
    });
    // Our side destroying the pair ends it without an 'end'.
    const ended = (): void => {
      this.ended = true;
      this.wake();
    };
    reader.on("end", ended);
    reader.on("close", ended);
    reader.on("error", () => {});
    this.writer.on("error", () => {});
  }

  send(line: string): void {
    this.writer.write(line + "\n");
  }

  /** The next line received; fails when the connection ends first or nothing comes in time. */
  async nextLine(timeoutMs = 10000): Promise<string> {
    const deadline = Date.now() + timeoutMs;
    while (this.lines.length === 0) {
      if (this.ended) throw new Error("connection ended while waiting for a line");
      const left = deadline - Date.now();
      if (left <= 0) throw new Error("no line received in time");
      await new Promise<void>((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
    return this.lines.shift()!;
  }

  /** Lines received so far and not yet taken. */
  get unread(): readonly string[] {
    return this.lines;
  }

  private wake(): void {
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w();
  }
}

/** The cancel line a caller sends for its call `id` given up for `why`. */
export function cancelLine(id: number | bigint, why: string): string {
  return `{"type":3,"id":${id},"method":"","args":null,"result":null,"error":${JSON.stringify(why)}}`;
}

/**
 * Everything written to `w` from now on, one entry a write, as it was handed over: the
 * connection writes each line in one synchronous step, so an absent line is absent here at once.
 */
export function recordWrites(w: Writable): string[] {
  const written: string[] = [];
  const write = w.write.bind(w) as (chunk: unknown, ...rest: unknown[]) => boolean;
  w.write = ((chunk: unknown, ...rest: unknown[]): boolean => {
    written.push(Buffer.isBuffer(chunk) ? chunk.toString("utf8") : String(chunk));
    return write(chunk, ...rest);
  }) as typeof w.write;
  return written;
}

/** Listens on `path` and resolves with the server and its first accepted connection. */
export function listenOnce(path: string): { server: Server; accepted: Promise<Socket> } {
  const server = createServer();
  const accepted = new Promise<Socket>((resolve, reject) => {
    server.once("connection", resolve);
    server.once("error", reject);
  });
  server.listen(path);
  return { server, accepted };
}

/** An object with a null prototype, as decoded JSON objects are. */
export function obj(entries: Record<string, Value>): Record<string, Value> {
  return Object.assign(Object.create(null) as Record<string, Value>, entries);
}

/** Waits until `cond` holds, checking every 10 ms; fails after `timeoutMs`. */
export async function until(what: string, cond: () => boolean, timeoutMs = 10000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while (!cond()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

/** For assert.rejects/throws: a ConnectionError with this code and message (text or pattern). */
export function connectionError(code: ConnectionErrorCode, message: string | RegExp): (e: unknown) => true {
  return (e) => {
    assert.ok(e instanceof ConnectionError, `not a ConnectionError: ${String(e)}`);
    assert.equal(e.code, code, e.message);
    if (typeof message === "string") assert.equal(e.message, message);
    else assert.match(e.message, message);
    return true;
  };
}

/** The longest delay setTimeout takes as given. */
export const kMaxTimerDelayMs = 2 ** 31 - 1;

/**
 * setTimeout and clearTimeout on a clock that only `tick` moves, in place of the global pair for
 * one test (the test runner's own mock timers differ between Node releases). It keeps the real
 * setTimeout's rule for delays it cannot take: one above 2^31 - 1 ms, below 1 ms or not a number
 * becomes 1 ms, so code that hands it too long a delay fires at once here as it would for real.
 */
export class ManualClock {
  private now = 0;
  private nextId = 1;
  /** Armed timers by id, in the order they were set. */
  private readonly armed = new Map<number, { at: number; fire: () => void }>();

  constructor(t: TestContext) {
    const set = (fire: () => void, ms?: number): number => {
      const delay = ms !== undefined && ms >= 1 && ms <= kMaxTimerDelayMs ? ms : 1;
      const id = this.nextId++;
      this.armed.set(id, { at: this.now + delay, fire });
      return id;
    };
    const clear = (id: unknown): void => void this.armed.delete(id as number);
    // Restored when the test ends.
    t.mock.method(globalThis, "setTimeout", set as unknown as typeof setTimeout);
    t.mock.method(globalThis, "clearTimeout", clear as typeof clearTimeout);
  }

  /** Timers set and neither fired nor cleared. */
  get pending(): number {
    return this.armed.size;
  }

  /** Moves the clock on by `ms`, firing each timer due by then at its time, earliest first. */
  tick(ms: number): void {
    const end = this.now + ms;
    for (;;) {
      let next: [number, { at: number; fire: () => void }] | undefined;
      for (const entry of this.armed) {
        if (entry[1].at <= end && (next === undefined || entry[1].at < next[1].at)) next = entry;
      }
      if (next === undefined) break;
      this.armed.delete(next[0]);
      this.now = next[1].at;
      next[1].fire();
    }
    this.now = end;
  }
}
