// The connection's framing and dispatch over an in-memory stream pair; what a real socket changes
// (close, reset, backpressure) is tested in connection_socket.test.ts.

import assert from "node:assert/strict";
import { test, type TestContext } from "node:test";
import { Connection, type ConnectionOptions } from "../connection";
import { kCancelledText, RemoteError } from "../errors";
import { EndpointRegistry } from "../endpoints";
import { TsIpcApi } from "../ts_ipc_api";
import { connectionError, memoryPair, RawPeer, until } from "./helpers";

/** A Connection on one end of an in-memory pair, with the other end as raw lines. */
function wired(
  t: TestContext,
  options: ConnectionOptions = {},
  registry: EndpointRegistry = new EndpointRegistry().publish(new TsIpcApi()),
): { conn: Connection; peer: RawPeer; errors: Error[] } {
  const { ours, theirs } = memoryPair();
  const errors: Error[] = [];
  const conn = new Connection(ours, registry, { onError: (e) => errors.push(e), ...options });
  const peer = new RawPeer(theirs);
  t.after(() => conn.close());
  return { conn, peer, errors };
}

/**
 * Nothing was written towards the peer, not even still on its way: the connection writes (and
 * uncorks) within the handling of what it read, so by the time a later event is seen, anything
 * it answered sits in the pair's buffers or in the peer's lines.
 */
function assertNothingSent(peer: RawPeer): void {
  assert.deepEqual(peer.unread, []);
  assert.equal(peer.reader.readableLength, 0);
}

const response = (id: number, result: string, error = ""): string =>
  `{"type":2,"id":${id},"method":"","args":null,"result":${result},"error":${JSON.stringify(error)}}`;

test("connection: outgoing calls take ids from 0 and resolve by id in any order", async (t) => {
  const { conn, peer } = wired(t);
  const first = conn.call("ParentIpcApi.Div", [12, 3]);
  const second = conn.call("ParentIpcApi.XorData", [Buffer.from([0xaa]), Buffer.alloc(0)]);
  const third = conn.call("ParentIpcApi.None");
  const fourth = conn.call("ParentIpcApi.Empty", []);
  assert.deepEqual(
    [await peer.nextLine(), await peer.nextLine(), await peer.nextLine(), await peer.nextLine()],
    [
      '{"type":1,"id":0,"method":"ParentIpcApi.Div","args":[12,3],"result":null,"error":""}',
      '{"type":1,"id":1,"method":"ParentIpcApi.XorData","args":[{"d":"qg==","t":"blob"},{"d":"","t":"blob"}],"result":null,"error":""}',
      '{"type":1,"id":2,"method":"ParentIpcApi.None","args":null,"result":null,"error":""}',
      '{"type":1,"id":3,"method":"ParentIpcApi.Empty","args":[],"result":null,"error":""}',
    ],
  );
  assert.equal(conn.pendingCalls, 4);
  peer.send(response(3, "null"));
  peer.send(response(1, '["x"]', "input data length mismatch"));
  peer.send(response(0, "[4]"));
  peer.send(response(2, "[]"));
  assert.equal(await fourth, null);
  await assert.rejects(second, (e: unknown) => {
    assert.ok(e instanceof RemoteError);
    assert.equal(e.message, "remote error: input data length mismatch"); // the result list is dropped
    return true;
  });
  assert.deepEqual(await first, [4]);
  assert.deepEqual(await third, []);
  assert.equal(conn.pendingCalls, 0);
});

test("connection: a response for an unknown id is reported and reading goes on", async (t) => {
  const { conn, peer, errors } = wired(t);
  peer.send(response(7, "[1]"));
  peer.send('{"type":3,"id":0,"method":"TsIpcApi.Div","args":[1,1],"result":null,"error":""}'); // ignored
  peer.send('{"type":0}');
  const call = conn.call("P.M");
  assert.match(await peer.nextLine(), /"id":0,/);
  peer.send(response(0, "[2]"));
  assert.deepEqual(await call, [2]);
  assert.equal(errors.length, 1);
  connectionError("protocol", "received response for unknown call id: 7")(errors[0]);
  assert.deepEqual(peer.unread, []); // nothing answered the type-3 and type-0 messages
});

test("connection: incoming calls are answered with their id", async (t) => {
  const { peer } = wired(t);
  peer.send('{"type":1,"id":41,"method":"TsIpcApi.Div","args":[10,2],"result":null,"error":""}');
  peer.send('{"Type":1,"ID":42,"Method":"TsIpcApi.Nope"}');
  const lines = [await peer.nextLine(), await peer.nextLine()].sort();
  assert.deepEqual(lines, [
    '{"type":2,"id":41,"method":"","args":null,"result":[5],"error":""}',
    '{"type":2,"id":42,"method":"","args":null,"result":null,"error":"find method: method not found: Nope"}',
  ]);
});

// Plain values are answered at once and promises later; both must word results and failures
// the same, also when many calls arrive in one read and their answers leave together.
test("connection: calls in one read are answered alike by plain and async handlers", async (t) => {
  const registry = new EndpointRegistry().publish(
    {
      Plain: (a: number) => [a + 1],
      Throws: (a: number) => {
        throw new Error(`bad ${a}`);
      },
      Async: async (a: number) => [a * 2],
      Rejects: async (a: number) => Promise.reject(new Error(`no ${a}`)),
      Thenable: (a: number) => ({ then: (resolve: (v: unknown) => void) => resolve([a - 1]) }),
      BadReturn: (_a: number) => 7,
    },
    "Mix",
  );
  const { conn, peer, errors } = wired(t, {}, registry);
  const names = ["Plain", "Throws", "Async", "Rejects", "Thenable", "BadReturn", "Absent"];
  const calls = names.map((m, i) => `{"type":1,"id":${i},"method":"Mix.${m}","args":[10],"result":null,"error":""}`);
  peer.writer.write(calls.join("\n") + "\n");
  const lines: string[] = [];
  for (let i = 0; i < names.length; i++) lines.push(await peer.nextLine());
  lines.sort();
  assert.deepEqual(lines, [
    response(0, "[11]"),
    response(1, "null", "handle call panicked: bad 10"),
    response(2, "[20]"),
    response(3, "null", "handle call panicked: no 10"),
    response(4, "[9]"),
    response(5, "null", "handle call panicked: handler returned neither an array of results nor a Reply"),
    response(6, "null", "find method: method not found: Absent"),
  ]);
  assert.equal(conn.processingCalls, 0);
  assert.deepEqual(errors, []);
});

test("connection: a last response line without LF at the end of the stream is delivered", async (t) => {
  const { conn, peer } = wired(t);
  const call = conn.call("P.A");
  await peer.nextLine();
  peer.writer.end(response(0, "[8]"));
  assert.deepEqual(await call, [8]);
});

test("connection: after stop, outgoing calls are refused and incoming ones dropped", async (t) => {
  const { conn, peer } = wired(t);
  const before = conn.call("P.A");
  await peer.nextLine();
  conn.stop();
  await assert.rejects(conn.call("P.B"), connectionError("closed", "ipc is stopping"));
  peer.send('{"type":1,"id":5,"method":"TsIpcApi.Div","args":[4,2],"result":null,"error":""}');
  peer.send(response(0, "[1]")); // read after the call line, so the call was seen by then
  assert.deepEqual(await before, [1]);
  assertNothingSent(peer);
  assert.equal(conn.processingCalls, 0);
});

test("connection: an argument that cannot be encoded fails its call, which still takes an id", async (t) => {
  const { conn, peer } = wired(t);
  await assert.rejects(conn.call("P.A", [1, NaN]), connectionError("protocol", /^send call: marshal message: /));
  const next = conn.call("P.B");
  assert.equal(await peer.nextLine(), '{"type":1,"id":1,"method":"P.B","args":null,"result":null,"error":""}');
  assert.equal(conn.pendingCalls, 1);
  peer.send(response(1, "null"));
  assert.equal(await next, null);
});

test("connection: an undecodable line stops reading for good", async (t) => {
  const { conn, peer, errors } = wired(t);
  peer.send('{"type":1.5}');
  peer.send('{"type":1,"id":1,"method":"TsIpcApi.Div","args":[4,2],"result":null,"error":""}');
  const ended = await conn.readEnded;
  connectionError("protocol", /^unmarshal message: /)(ended);
  assert.deepEqual(errors, [ended]);
  assertNothingSent(peer);
});

test("connection: a line over the limit is a read error", async (t) => {
  const { conn, peer } = wired(t, { maxLineLength: 64 });
  peer.writer.write("x".repeat(100));
  const ended = await conn.readEnded;
  assert.ok(ended instanceof Error);
  assert.match(ended.message, /exceeds the limit of 64 bytes/);
});

const fatalReads: Array<{ name: string; options: ConnectionOptions; send: string; ended: RegExp }> = [
  { name: "an undecodable line", options: {}, send: "{not json\n", ended: /^unmarshal message: / },
  { name: "a line over the limit", options: { maxLineLength: 64 }, send: "x".repeat(100), ended: /exceeds the limit of 64 bytes/ },
];

for (const c of fatalReads) {
  test(`connection: ${c.name} fails the pending calls with ConnectionError, and later calls at once`, async (t) => {
    const { conn, peer, errors } = wired(t, c.options);
    const first = conn.call("P.A");
    const second = conn.call("P.B", [1]);
    await peer.nextLine();
    await peer.nextLine();
    peer.writer.write(c.send);
    const ended = await conn.readEnded;
    connectionError("protocol", c.ended)(ended);
    assert.deepEqual(errors, [ended]);
    for (const call of [first, second, conn.call("P.C")]) {
      await assert.rejects(call, (e: unknown) => {
        connectionError("protocol", kCancelledText)(e);
        assert.equal((e as Error).cause, ended);
        return true;
      });
    }
    assert.equal(conn.pendingCalls, 0);
    assertNothingSent(peer); // the call made after the end was never sent
  });
}


// A PassThrough hands the written Buffer itself on to its reader, and a reader may keep the
// Buffers it was given: a line buffer reused for the next big answer once the write has been
// taken would rewrite answers the peer already holds.
test("connection: big answers kept by an in-memory peer stay intact", async (t) => {
  const registry = new EndpointRegistry().publish({ Fill: (n: number, c: string) => [c.repeat(n)] }, "Big");
  const { ours, theirs } = memoryPair();
  const conn = new Connection(ours, registry);
  t.after(() => conn.close());
  const kept: Buffer[] = [];
  theirs.readable.on("data", (chunk: Buffer) => kept.push(chunk));
  const size = 256 * 1024;
  const letters = ["a", "b", "c"];
  // One call at a time, each sent once the answer before it has been taken: its write finished
  // (the queue empty, and the callbacks that the finish put on the next tick run).
  for (const [i, c] of letters.entries()) {
    theirs.writable.write(`{"type":1,"id":${i},"method":"Big.Fill","args":[${size},"${c}"],"result":null,"error":""}\n`);
    await until(`answer ${i}`, () => kept.length === i + 1 && ours.writable.writableLength === 0);
    await new Promise((resolve) => setImmediate(resolve));
  }
  const lines = Buffer.concat(kept).toString("latin1").split("\n");
  assert.deepEqual(lines, [...letters.map((c, i) => response(i, `["${c.repeat(size)}"]`)), ""]);
});
