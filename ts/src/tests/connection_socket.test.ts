// What a real Unix socket brings to the connection: the ends of its life (our close, the peer's
// close, a reset) and backpressure from a peer that does not read. Each end of life is also run
// over the in-memory pair, which must end the same way.

import assert from "node:assert/strict";
import { connect, type Socket } from "node:net";
import type { Writable } from "node:stream";
import { test, type TestContext } from "node:test";
import { Connection, type ConnectionOptions } from "../connection";
import { kCancelledText } from "../errors";
import { EndpointRegistry } from "../endpoints";
import { kQueuedWriteCost } from "../line_writer";
import { TsIpcApi } from "../ts_ipc_api";
import { connectionError, listenOnce, memoryPair, RawPeer, tempSocketPath, until } from "./helpers";

interface Wired {
  conn: Connection;
  peer: RawPeer;
  errors: Error[];
  /** Our end's writer, to look at its queue. */
  writer: Writable;
}

async function overSocket(
  t: TestContext,
  options: ConnectionOptions,
  registry: EndpointRegistry,
): Promise<Wired & { ours: Socket; theirs: Socket }> {
  const { path, cleanup } = tempSocketPath();
  const { server, accepted } = listenOnce(path);
  await new Promise((resolve) => server.once("listening", resolve));
  const socket = connect(path);
  const errors: Error[] = [];
  const conn = new Connection(socket, registry, { onError: (e) => errors.push(e), ...options });
  const theirs = await accepted;
  const peer = new RawPeer(theirs);
  t.after(() => {
    conn.close();
    theirs.destroy();
    server.close();
    cleanup();
  });
  return { conn, peer, errors, writer: socket, ours: socket, theirs };
}

async function overMemory(t: TestContext, options: ConnectionOptions, registry: EndpointRegistry): Promise<Wired> {
  const { ours, theirs } = memoryPair();
  const errors: Error[] = [];
  const conn = new Connection(ours, registry, { onError: (e) => errors.push(e), ...options });
  t.after(() => conn.close());
  return { conn, peer: new RawPeer(theirs), errors, writer: ours.writable };
}

const tsRegistry = (): EndpointRegistry => new EndpointRegistry().publish(new TsIpcApi());

const response = (id: number, result: string, error = ""): string =>
  `{"type":2,"id":${id},"method":"","args":null,"result":${result},"error":${JSON.stringify(error)}}`;

const transports = [
  { name: "socket", wire: overSocket },
  { name: "memory", wire: overMemory },
];

for (const { name, wire } of transports) {
  test(`connection over ${name}: close fails every pending call, and calls after it fail to send`, async (t) => {
    const { conn, peer } = await wire(t, {}, tsRegistry());
    const calls = [conn.call("P.A"), conn.call("P.B"), conn.call("P.C")];
    await peer.nextLine();
    conn.close();
    for (const c of calls) await assert.rejects(c, connectionError("closed", kCancelledText));
    conn.close(); // a second close changes nothing
    await assert.rejects(conn.call("P.D"), connectionError("closed", "send call: write message: use of closed network connection"));
    connectionError("closed", "use of closed network connection")(await conn.readEnded);
    await until("the peer to see the end", () => peer.ended);
  });

  test(`connection over ${name}: the peer closing ends reading plainly and cancels pending calls`, async (t) => {
    const { conn, peer, errors } = await wire(t, {}, tsRegistry());
    const call = conn.call("P.A");
    await peer.nextLine();
    // the last line has no LF and still counts: a response to an id never issued
    peer.writer.end(response(9, "[1]"));
    await assert.rejects(call, connectionError("closed", kCancelledText));
    assert.equal(await conn.readEnded, null);
    assert.equal(errors.length, 1);
    connectionError("protocol", "received response for unknown call id: 9")(errors[0]);
  });
}

// Linux resets a Unix stream socket whose owner closes it with data still unread in it.
test("connection over socket: a reset by the peer is a read error that fails the pending calls", { skip: process.platform !== "linux" }, async (t) => {
  const { conn, errors, theirs, writer } = await overSocket(t, {}, tsRegistry());
  theirs.pause();
  // Far more than the peer's stream buffers before it stops reading, so most of it stays unread
  // in the socket (and some on our side, waiting to be sent).
  const call = conn.call("P.A", ["x".repeat(4 << 20)]);
  await until("the peer to have read some", () => theirs.readableLength > 0 && writer.writableLength > 0);
  theirs.destroy();
  const ended = await conn.readEnded;
  assert.ok(ended instanceof Error);
  assert.equal((ended as NodeJS.ErrnoException).code, "ECONNRESET");
  assert.deepEqual(errors, [ended]);
  await assert.rejects(call, (e: unknown) => connectionError("closed", kCancelledText)(e) && (e as Error).cause === ended);
  await assert.rejects(conn.call("P.B"), connectionError("closed", /^send call: write message: /));
});

/** An endpoint whose answers are far bigger than its calls, counting the calls it has started. */
function fillRegistry(): { registry: EndpointRegistry; started: () => number } {
  let started = 0;
  const registry = new EndpointRegistry().publish(
    {
      Fill: (n: number, c: string) => {
        started++;
        return [c.repeat(n)];
      },
    },
    "Big",
  );
  return { registry, started: () => started };
}

const fillCall = (id: number, n: number, c: string): string =>
  `{"type":1,"id":${id},"method":"Big.Fill","args":[${n},"${c}"],"result":null,"error":""}`;

// Answers of 1 KiB, where their bytes fill the bound, and of one character, where the cost of
// each queued write does.
for (const size of [1024, 1]) {
  test(`connection: above the output bound calls stop starting and reading pauses; once the peer reads, all are answered in order (results of ${size} character${size === 1 ? "" : "s"})`, async (t) => {
    const bound = 512 * 1024;
    const total = 20000;
    const letter = (i: number): string => String.fromCharCode(0x61 + (i % 26));
    const { registry, started } = fillRegistry();
    const { conn, peer, errors, writer, ours } = await overSocket(t, { maxPendingOutput: bound }, registry);
    peer.reader.pause(); // the peer reads nothing for now
    const calls: string[] = [];
    for (let i = 0; i < total; i++) calls.push(fillCall(i, size, letter(i)));
    peer.writer.write(calls.join("\n") + "\n");

    await until("reading to pause", () => conn.inputPaused);
    const startedAtPause = started();
    // Every queued write counts its bytes and kQueuedWriteCost, and the pause came with the write
    // that passed the bound (or the socket's own mark, when that is more): so the bytes still
    // queued are at most this.
    const line = response(total, `["${"a".repeat(size)}"]`).length + 1;
    const most = Math.max(
      ((bound + line + kQueuedWriteCost) * line) / (line + kQueuedWriteCost),
      writer.writableHighWaterMark + line,
    );
    assert.ok(startedAtPause < total);
    assert.ok(writer.writableLength <= most, `output queue ${writer.writableLength} bytes, at most ${most} expected`);
    // Held up all the way back: bytes our socket has read wait in it undelivered, and the peer's
    // writes back up behind them. Reading on would drain both and start the calls they hold.
    await until("the input to back up to the peer", () => ours.readableLength > 0 && peer.writer.writableLength > 0);
    assert.equal(started(), startedAtPause, "no call starts while the output is full");
    assert.equal(conn.inputPaused, true);

    // Our own call still goes out behind the answers; its response is read once the output drains.
    const late = conn.call("P.Late", [1]);
    peer.reader.resume();
    await until("every answer and our call", () => peer.unread.length >= total + 1, 30000);
    const lines = [...peer.unread];
    const ourCall = '{"type":1,"id":0,"method":"P.Late","args":[1],"result":null,"error":""}';
    assert.equal(lines.filter((l) => l === ourCall).length, 1);
    peer.send(response(0, "[2]"));
    assert.deepEqual(await late, [2]);

    const answers = lines.filter((l) => l !== ourCall);
    assert.equal(answers.length, total);
    const wrong = answers.findIndex((l, i) => l !== response(i, `["${letter(i).repeat(size)}"]`));
    assert.equal(wrong, -1, `answer ${wrong} is not the answer to call ${wrong}`);
    assert.equal(started(), total);
    await until("reading to go on", () => !conn.inputPaused);
    assert.deepEqual(errors, []);
  });
}

test("connection: above the output bound, a response already read is delivered while the calls around it wait", async (t) => {
  const { registry, started } = fillRegistry();
  const { conn, peer } = await overSocket(t, { maxPendingOutput: 64 * 1024 }, registry);
  const ours = conn.call("P.M");
  await peer.nextLine();
  peer.reader.pause();
  // One write, so one read: a call whose answer (1 MiB) passes the bound, then a call, the
  // response to our call, and another call.
  peer.writer.write([fillCall(0, 1 << 20, "a"), fillCall(1, 3, "b"), response(0, "[7]"), fillCall(2, 3, "c")].join("\n") + "\n");
  assert.deepEqual(await ours, [7]);
  assert.equal(conn.inputPaused, true);
  assert.equal(started(), 1);

  peer.reader.resume();
  assert.equal(await peer.nextLine(), response(0, `["${"a".repeat(1 << 20)}"]`));
  assert.equal(await peer.nextLine(), response(1, '["bbb"]'));
  assert.equal(await peer.nextLine(), response(2, '["ccc"]'));
  assert.equal(started(), 3);
});
