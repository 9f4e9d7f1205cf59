// Per-call cancellation and deadlines, over the in-memory pair: a call given up on rejects, the
// peer is sent a cancel line naming the kind, the answer is dropped when it comes late, and the
// connection carries on as before.

import assert from "node:assert/strict";
import { getEventListeners } from "node:events";
import { test, type TestContext } from "node:test";
import { Connection, kMaxAbandonedIds, type CallOptions } from "../connection";
import { kContextCanceledText, kDeadlineExceededText, type ConnectionErrorCode } from "../errors";
import { EndpointRegistry } from "../endpoints";
import { cancelLine, connectionError, kMaxTimerDelayMs, ManualClock, memoryPair, RawPeer, recordWrites } from "./helpers";

function wired(t: TestContext): { conn: Connection; peer: RawPeer; errors: Error[]; written: string[] } {
  const { ours, theirs } = memoryPair();
  const errors: Error[] = [];
  const written = recordWrites(ours.writable);
  const conn = new Connection(ours, new EndpointRegistry(), { onError: (e) => errors.push(e) });
  t.after(() => conn.close());
  return { conn, peer: new RawPeer(theirs), errors, written };
}

const response = (id: number, result = "[1]", error = ""): string =>
  `{"type":2,"id":${id},"method":"","args":null,"result":${result},"error":${JSON.stringify(error)}}`;

const callLine = (id: number, method: string, args = "null"): string =>
  `{"type":1,"id":${id},"method":"${method}","args":${args},"result":null,"error":""}`;

/** One more call and its answer: once it resolves, every line the peer sent before was read. */
async function roundTrip(conn: Connection, peer: RawPeer, id: number): Promise<void> {
  const call = conn.call("P.Ping");
  assert.equal(await peer.nextLine(), callLine(id, "P.Ping"));
  peer.send(response(id, '["pong"]'));
  assert.deepEqual(await call, ["pong"]);
}

interface EndCase {
  name: string;
  /** The options for the call, and what ends it (nothing: its own clock does). */
  setup: () => { options: CallOptions; end?: () => void; signal?: AbortSignal };
  code: ConnectionErrorCode;
  message: string;
  cause?: unknown;
}

const kUserLeft = new Error("user left");

const endCases: EndCase[] = [
  {
    name: "its signal aborting",
    setup: () => {
      const c = new AbortController();
      return { options: { signal: c.signal }, end: () => c.abort(), signal: c.signal };
    },
    code: "cancelled",
    message: kContextCanceledText,
  },
  {
    name: "its signal aborting with a reason, before a far deadline",
    setup: () => {
      const c = new AbortController();
      return { options: { signal: c.signal, timeoutMs: 600_000 }, end: () => c.abort(kUserLeft), signal: c.signal };
    },
    code: "cancelled",
    message: kContextCanceledText,
    cause: kUserLeft,
  },
  {
    name: "AbortSignal.timeout",
    setup: () => {
      const signal = AbortSignal.timeout(1);
      // Its timer does not keep the process alive, and an in-memory pair holds no handle either.
      const keepAlive = setInterval(() => {}, 1000);
      signal.addEventListener("abort", () => clearInterval(keepAlive), { once: true });
      return { options: { signal }, signal };
    },
    code: "timeout",
    message: kDeadlineExceededText,
  },
  { name: "timeoutMs", setup: () => ({ options: { timeoutMs: 1 } }), code: "timeout", message: kDeadlineExceededText },
  { name: "timeoutMs 0", setup: () => ({ options: { timeoutMs: 0 } }), code: "timeout", message: kDeadlineExceededText },
];

for (const c of endCases) {
  test(`call options: a call ended by ${c.name} rejects, its late answer is dropped, the connection goes on`, async (t) => {
    const { conn, peer, errors } = wired(t);
    const { options, end, signal } = c.setup();
    const call = conn.call("P.Slow", [1], options);
    assert.equal(await peer.nextLine(), callLine(0, "P.Slow", "[1]")); // the call went out
    end?.();
    await assert.rejects(call, (e: unknown) => {
      connectionError(c.code, c.message)(e);
      if (c.cause !== undefined) assert.equal((e as Error).cause, c.cause);
      return true;
    });
    assert.equal(await peer.nextLine(), cancelLine(0, c.message)); // the peer learns why, once
    assert.equal(conn.pendingCalls, 0);
    if (signal !== undefined) assert.equal(getEventListeners(signal, "abort").length, 0);

    peer.send(response(0)); // the late answer: dropped without a word
    peer.send(response(5)); // an id never issued: reported as before
    await roundTrip(conn, peer, 1);
    assert.deepEqual(
      errors.map((e) => e.message),
      ["received response for unknown call id: 5"],
    );
  });
}

test("call options: an already aborted signal rejects at once and sends nothing, no cancel either", async (t) => {
  const { conn, peer } = wired(t);
  const reason = new Error("gone before the call");
  await assert.rejects(conn.call("P.A", null, { signal: AbortSignal.abort(reason) }), (e: unknown) => {
    connectionError("cancelled", kContextCanceledText)(e);
    assert.equal((e as Error).cause, reason);
    return true;
  });
  await roundTrip(conn, peer, 0); // no id was taken, no line was written
});

test("call options: a timeoutMs that is not a duration is refused before anything is sent", async (t) => {
  const { conn, peer } = wired(t);
  for (const timeoutMs of [-1, NaN]) {
    await assert.rejects(conn.call("P.A", null, { timeoutMs }), RangeError);
  }
  await roundTrip(conn, peer, 0);
});

// However the call ends otherwise, it leaves no listener on a signal that may live much longer,
// and no timer behind (a leftover one would keep the test process alive for ten minutes), and its
// signal aborting afterwards sends no cancel: not after its answer, not at the connection's end.
const otherEnds: Array<{ name: string; end: (conn: Connection, peer: RawPeer) => void; outcome: string | null }> = [
  { name: "its answer", end: (_, peer) => peer.send(response(0)), outcome: null },
  { name: "an error answer", end: (_, peer) => peer.send(response(0, "null", "no")), outcome: "remote error: no" },
  { name: "close", end: (conn) => conn.close(), outcome: "call cancelled due to ipc termination" },
  { name: "the peer's end", end: (_, peer) => peer.writer.end(), outcome: "call cancelled due to ipc termination" },
];

for (const c of otherEnds) {
  test(`call options: a bounded call ended by ${c.name} lets go of its signal and timer`, async (t) => {
    const { conn, peer, written } = wired(t);
    const controller = new AbortController();
    const call = conn.call("P.A", null, { signal: controller.signal, timeoutMs: 600_000 });
    await peer.nextLine();
    assert.equal(getEventListeners(controller.signal, "abort").length, 1);
    c.end(conn, peer);
    if (c.outcome === null) assert.deepEqual(await call, [1]);
    else await assert.rejects(call, { message: c.outcome });
    assert.equal(getEventListeners(controller.signal, "abort").length, 0);
    controller.abort(); // changes nothing now
    assert.deepEqual(written, [callLine(0, "P.A") + "\n"]);
  });
}

test("call options: a call whose line could not be written sends no cancel when its signal aborts", async (t) => {
  const { conn, written } = wired(t);
  conn.close();
  const controller = new AbortController();
  const call = conn.call("P.A", null, { signal: controller.signal, timeoutMs: 0 });
  controller.abort(); // before the failed write is reported, a step later
  await assert.rejects(call, connectionError("cancelled", kContextCanceledText));
  await new Promise((resolve) => setImmediate(resolve)); // the zero deadline has passed too
  assert.deepEqual(written, []);
});

test("call options: only the latest abandoned ids are remembered, each for one answer", async (t) => {
  const { conn, peer, errors } = wired(t);
  const total = kMaxAbandonedIds + 1;
  // Timers of equal delay fire in the order they were set, so the calls are given up in id order.
  const calls = Array.from({ length: total }, () => conn.call("P.A", null, { timeoutMs: 0 }));
  const outcomes = await Promise.allSettled(calls);
  assert.ok(outcomes.every((o) => o.status === "rejected"));
  for (let i = 0; i < total; i++) assert.equal(await peer.nextLine(), callLine(i, "P.A"));
  for (let i = 0; i < total; i++) assert.equal(await peer.nextLine(), cancelLine(i, kDeadlineExceededText));

  peer.send(response(0)); // the oldest, forgotten: unknown
  peer.send(response(1)); // remembered: dropped
  peer.send(response(1)); // a second answer to it: unknown
  peer.send(response(total - 1)); // the newest: dropped
  await roundTrip(conn, peer, total);
  assert.deepEqual(
    errors.map((e) => e.message),
    ["received response for unknown call id: 0", "received response for unknown call id: 1"],
  );
});

test("call options: a deadline past setTimeout's limit does not fire early", async (t) => {
  const { conn, peer } = wired(t);
  const warnings: Error[] = [];
  const onWarning = (w: Error): void => void warnings.push(w);
  process.on("warning", onWarning);
  t.after(() => process.off("warning", onWarning));
  for (const timeoutMs of [2 ** 31, 2 ** 40, Infinity]) {
    const call = conn.call("P.A", null, { timeoutMs });
    const id = Number((JSON.parse(await peer.nextLine()) as { id: number }).id);
    peer.send(response(id));
    assert.deepEqual(await call, [1]);
  }
  await new Promise((resolve) => setImmediate(resolve)); // warnings are emitted on a later tick
  assert.deepEqual(
    warnings.filter((w) => w.name === "TimeoutOverflowWarning").map((w) => w.message),
    [],
  );
});

test("call options: a deadline past setTimeout's limit fires when it is due", async (t) => {
  const clock = new ManualClock(t);
  const { conn, peer } = wired(t);
  const call = conn.call("P.A", null, { timeoutMs: kMaxTimerDelayMs + 1000 });
  await peer.nextLine();
  clock.tick(kMaxTimerDelayMs);
  assert.equal(conn.pendingCalls, 1);
  clock.tick(999);
  assert.equal(conn.pendingCalls, 1);
  clock.tick(1);
  assert.equal(conn.pendingCalls, 0);
  await assert.rejects(call, connectionError("timeout", kDeadlineExceededText));
  assert.equal(clock.pending, 0);
});
