// The call's AbortSignal on the handler's side: a cancel line from the caller ends it with the
// kind the line names, stopping and the connection's end end it too, a cancel for a call not
// running changes nothing, and a handler that hands its signal to a call of its own passes the
// cancellation on, so that a chain of calls unwinds.

import assert from "node:assert/strict";
import { connect } from "node:net";
import { test, type TestContext } from "node:test";
import { Connection } from "../connection";
import { executeCall } from "../dispatch";
import { EndpointRegistry } from "../endpoints";
import { ConnectionError, kCancelledText, kContextCanceledText, kDeadlineExceededText } from "../errors";
import { withSignal } from "../handler_signal";
import { kInteger, kText, typedMethod } from "../typed_endpoint";
import { cancelLine, listenOnce, memoryPair, RawPeer, tempSocketPath, until } from "./helpers";

/** How a signal ended, as the handlers below answer it: "<code>: <message>". */
function describeReason(signal: AbortSignal): string {
  const r: unknown = signal.reason;
  return r instanceof ConnectionError ? `${r.code}: ${r.message}` : `not a ConnectionError: ${String(r)}`;
}

/** Resolves once `signal` ends (at once when it has). */
function ended(signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    if (signal.aborted) resolve();
    else signal.addEventListener("abort", () => resolve(), { once: true });
  });
}

/** Endpoints whose methods wait for their signal to end and answer how it ended. */
class Waits {
  // untyped, the signal after the one parameter
  Untyped = withSignal(async (n: number, signal: AbortSignal) => {
    await ended(signal);
    return [`${n} ${describeReason(signal)}`];
  });
  // typed: one handler parameter more than declared is the signal
  Typed = typedMethod([kInteger], [kText], async (n, signal) => {
    await ended(signal);
    return [`${n} ${describeReason(signal)}`];
  });
  // takes no signal: nothing to end, and a cancel for it is ignored
  async Plain(n: number) {
    await new Promise((resolve) => setTimeout(resolve, n));
    return ["plain"];
  }
  Quick(n: number) {
    return [n];
  }
}

function wired(t: TestContext, registry: EndpointRegistry): { conn: Connection; peer: RawPeer; errors: Error[] } {
  const { ours, theirs } = memoryPair();
  const errors: Error[] = [];
  const conn = new Connection(ours, registry, { onError: (e) => errors.push(e) });
  t.after(() => conn.close());
  return { conn, peer: new RawPeer(theirs), errors };
}

const callLine = (id: number, method: string, args: string): string =>
  `{"type":1,"id":${id},"method":"${method}","args":${args},"result":null,"error":""}`;
const response = (id: number, result: string, error = ""): string =>
  `{"type":2,"id":${id},"method":"","args":null,"result":${result},"error":${JSON.stringify(error)}}`;

const cancelKinds = [
  { why: kContextCanceledText, reason: `cancelled: ${kContextCanceledText}` },
  { why: kDeadlineExceededText, reason: `timeout: ${kDeadlineExceededText}` },
  // a text of neither kind is read as a plain cancel
  { why: "", reason: `cancelled: ${kContextCanceledText}` },
];

for (const method of ["Waits.Untyped", "Waits.Typed"]) {
  for (const { why, reason } of cancelKinds) {
    test(`handler signal: ${method} ends on a cancel of ${JSON.stringify(why)} with "${reason}"`, async (t) => {
      const { conn, peer, errors } = wired(t, new EndpointRegistry().publish(new Waits()));
      peer.send(callLine(4, method, "[1]"));
      peer.send(callLine(5, method, "[2]")); // another call, not cancelled
      await until("both calls to run", () => conn.processingCalls === 2);
      peer.send(cancelLine(4, why));
      assert.equal(await peer.nextLine(), response(4, JSON.stringify([`1 ${reason}`])));
      // Ended with the other kind, so an end that came from the first cancel would show.
      const [other, otherReason] = reason.startsWith("timeout")
        ? [kContextCanceledText, `cancelled: ${kContextCanceledText}`]
        : [kDeadlineExceededText, `timeout: ${kDeadlineExceededText}`];
      peer.send(cancelLine(5, other));
      assert.equal(await peer.nextLine(), response(5, JSON.stringify([`2 ${otherReason}`])));
      assert.deepEqual(errors, []);
    });
  }
}

test("handler signal: a cancel for a call not running is ignored, without a report", async (t) => {
  const { conn, peer, errors } = wired(t, new EndpointRegistry().publish(new Waits()));
  peer.send(callLine(1, "Waits.Quick", "[7]"));
  assert.equal(await peer.nextLine(), response(1, "[7]"));
  peer.send(callLine(2, "Waits.Untyped", "[3]"));
  peer.send(callLine(3, "Waits.Plain", "[1]"));
  await until("both calls to run", () => conn.processingCalls === 2);
  peer.send(cancelLine(1, kContextCanceledText)); // finished
  peer.send(cancelLine(99, kContextCanceledText)); // never existed
  peer.send(cancelLine(3, kContextCanceledText)); // running, takes no signal: answered as ever
  assert.equal(await peer.nextLine(), response(3, '["plain"]'));
  // Untyped still waits: had one of those cancels reached it, it would say "cancelled".
  peer.send(cancelLine(2, kDeadlineExceededText));
  assert.equal(await peer.nextLine(), response(2, JSON.stringify([`3 timeout: ${kDeadlineExceededText}`])));
  peer.send(cancelLine(2, kDeadlineExceededText)); // a second cancel for it: finished now
  peer.send(callLine(4, "Waits.Quick", "[8]"));
  assert.equal(await peer.nextLine(), response(4, "[8]"));
  assert.deepEqual(errors, []);
});

// Stopping and the connection's end reach a handler that is running, and one that starts later.
const localEnds: Array<{ name: string; end: (conn: Connection) => void; reason: string }> = [
  { name: "stop", end: (conn) => conn.stop(), reason: "closed: ipc is stopping" },
  { name: "close", end: (conn) => conn.close(), reason: `closed: ${kCancelledText}` },
];

for (const c of localEnds) {
  test(`handler signal: ${c.name} ends the signals of the running handlers with "${c.reason}"`, async (t) => {
    const reasons: string[] = [];
    const registry = new EndpointRegistry().publish(
      {
        Wait: withSignal(async (signal: AbortSignal) => {
          await ended(signal);
          reasons.push(describeReason(signal));
        }),
      },
      "E",
    );
    const { conn, peer } = wired(t, registry);
    peer.send(callLine(0, "E.Wait", "null"));
    peer.send(callLine(1, "E.Wait", "null"));
    await until("both calls to run", () => conn.processingCalls === 2);
    c.end(conn);
    await conn.whenIdle();
    assert.equal(conn.processingCalls, 0);
    assert.deepEqual(reasons, [c.reason, c.reason]);
  });
}

test("handler signal: a handler that takes one, run without a connection, gets a signal that never ends", async () => {
  const registry = new EndpointRegistry().publish(
    { Aborted: withSignal((n: number, signal: AbortSignal) => [n, signal.aborted]) },
    "E",
  );
  assert.deepEqual(await executeCall(registry, "E.Aborted", [1]), { result: [1, false], error: "" });
  assert.deepEqual(await executeCall(registry, "E.Aborted", [1, 2]), { result: null, error: "args count mismatch: expected 1, got 2" });
  // the signal is no parameter of the method either
  assert.deepEqual(await executeCall(registry, "_ipc.Describe", null), {
    result: [[{ endpoint: "E", method: "Aborted", params: ["any"] }]],
    error: "",
  });
  assert.throws(() => withSignal(() => []), /declares it as its last parameter/);
});

// The chain: the peer cancels our handler's call, and the handler's own call to the peer, made
// with its signal, is cancelled in turn with the same kind.
for (const { why, code } of [
  { why: kContextCanceledText, code: "cancelled" },
  { why: kDeadlineExceededText, code: "timeout" },
]) {
  test(`handler signal: a handler's call made with its signal is cancelled with it ("${why}")`, async (t) => {
    const caught: string[] = [];
    const registry = new EndpointRegistry().publish(
      {
        Relay: withSignal(async (n: number, signal: AbortSignal) => {
          try {
            return await conn.call("P.Inner", [n], { signal });
          } catch (e) {
            caught.push(`${(e as ConnectionError).code}: ${(e as Error).message}`);
            throw e;
          }
        }),
      },
      "E",
    );
    const { conn, peer, errors } = wired(t, registry);
    peer.send(callLine(9, "E.Relay", "[5]"));
    assert.equal(await peer.nextLine(), callLine(0, "P.Inner", "[5]"));
    peer.send(cancelLine(9, why));
    assert.equal(await peer.nextLine(), cancelLine(0, why));
    // The handler still answers; the caller that gave up drops it.
    assert.equal(await peer.nextLine(), response(9, "null", `handle call panicked: ${why}`));
    assert.deepEqual(caught, [`${code}: ${why}`]);
    peer.send(response(0, "[1]")); // the nested call's late answer: dropped quietly
    peer.send(callLine(10, "E.Relay", "[6]"));
    assert.equal(await peer.nextLine(), callLine(1, "P.Inner", "[6]"));
    peer.send(response(1, "[6]"));
    assert.equal(await peer.nextLine(), response(10, "[6]"));
    assert.deepEqual(errors, []);
  });
}

test("handler signal: stopping ends a handler's call made with its signal as stopping, and the peer is sent a cancel", async (t) => {
  const caught: string[] = [];
  const registry = new EndpointRegistry().publish(
    {
      Relay: withSignal(async (signal: AbortSignal) => {
        try {
          return await conn.call("P.Inner", null, { signal });
        } catch (e) {
          caught.push(`${(e as ConnectionError).code}: ${(e as Error).message}`);
          return ["stopped"];
        }
      }),
    },
    "E",
  );
  const { conn, peer } = wired(t, registry);
  peer.send(callLine(3, "E.Relay", "null"));
  assert.equal(await peer.nextLine(), callLine(0, "P.Inner", "null"));
  conn.stop();
  assert.equal(await peer.nextLine(), cancelLine(0, kContextCanceledText));
  assert.equal(await peer.nextLine(), response(3, '["stopped"]'));
  assert.deepEqual(caught, ["closed: ipc is stopping"]);
});

test("handler signal: a cancel read while its call is held back by a full output ends the signal it starts with", async (t) => {
  const { path, cleanup } = tempSocketPath();
  const { server, accepted } = listenOnce(path);
  await new Promise((resolve) => server.once("listening", resolve));
  const registry = new EndpointRegistry().publish(new Waits()).publish({ Fill: (n: number) => ["a".repeat(n)] }, "Big");
  const conn = new Connection(connect(path), registry, { maxPendingOutput: 64 * 1024 });
  const peer = new RawPeer(await accepted);
  t.after(() => {
    conn.close();
    peer.reader.destroy();
    server.close();
    cleanup();
  });
  peer.reader.pause();
  // One small write, so one read: a call whose answer (1 MiB) passes the bound, so that the
  // calls after it are held back, a cancel for one of them, and one not cancelled.
  peer.writer.write(
    [
      callLine(0, "Big.Fill", `[${1 << 20}]`),
      callLine(1, "Waits.Untyped", "[1]"),
      cancelLine(1, kDeadlineExceededText),
      callLine(2, "Waits.Quick", "[2]"),
    ].join("\n") + "\n",
  );
  await until("reading to pause", () => conn.inputPaused);
  assert.equal(conn.processingCalls, 0);
  peer.reader.resume();
  assert.equal(await peer.nextLine(), response(0, JSON.stringify(["a".repeat(1 << 20)])));
  // Quick answers at once, Untyped a step after it starts: in either order.
  const rest = [await peer.nextLine(), await peer.nextLine()].sort();
  assert.deepEqual(rest, [response(1, JSON.stringify([`1 timeout: ${kDeadlineExceededText}`])), response(2, "[2]")].sort());
});

test("handler signal: over a socket, two connections unwind a chain of three calls from the first caller's deadline", async (t) => {
  const { path, cleanup } = tempSocketPath();
  const { server, accepted } = listenOnce(path);
  await new Promise((resolve) => server.once("listening", resolve));
  const innerReasons: string[] = [];
  // A's Inner waits for its signal; B's Relay calls A's Inner with its own signal.
  const a = new Connection(
    connect(path),
    new EndpointRegistry().publish(
      {
        Inner: withSignal(async (signal: AbortSignal) => {
          await ended(signal);
          innerReasons.push(describeReason(signal));
          return ["inner ended"];
        }),
      },
      "A",
    ),
  );
  const b: Connection = new Connection(
    await accepted,
    new EndpointRegistry().publish(
      { Relay: withSignal((signal: AbortSignal) => b.call("A.Inner", null, { signal })) },
      "B",
    ),
  );
  t.after(() => {
    a.close();
    b.close();
    server.close();
    cleanup();
  });
  const controller = new AbortController();
  const outer = a.call("B.Relay", null, { signal: controller.signal });
  await until("A.Inner to run", () => a.processingCalls === 1);
  controller.abort(new DOMException("gave up", "TimeoutError"));
  await assert.rejects(outer, { code: "timeout", message: kDeadlineExceededText });
  await until("A.Inner to end", () => innerReasons.length === 1);
  assert.deepEqual(innerReasons, [`timeout: ${kDeadlineExceededText}`]);
  await until("every call to end", () => a.processingCalls + b.processingCalls + a.pendingCalls + b.pendingCalls === 0);
  // Both carry on.
  assert.deepEqual(await b.call("A.Inner", null, { timeoutMs: 0 }).catch((e: Error) => e.message), kDeadlineExceededText);
  await until("A.Inner to end again", () => innerReasons.length === 2);
  assert.deepEqual(innerReasons[1], `timeout: ${kDeadlineExceededText}`);
});
