import assert from "node:assert/strict";
import { connect, type Socket } from "node:net";
import { test, type TestContext } from "node:test";
import {
  Connection,
  ConnectionError,
  kCancelledText,
  kQueuedWriteCost,
  RemoteError,
  type ConnectionOptions,
} from "../connection";
import { EndpointRegistry } from "../endpoints";
import { TsIpcApi } from "../ts_ipc_api";
import { listenOnce, RawPeer, tempSocketPath, until } from "./helpers";

/** A Connection on one end of a real Unix socket, with the other end as raw lines. */
async function connected(
  t: TestContext,
  options: ConnectionOptions = {},
  registry: EndpointRegistry = new EndpointRegistry().publish(new TsIpcApi()),
): Promise<{ conn: Connection; peer: RawPeer; errors: Error[]; socket: Socket }> {
  const { path, cleanup } = tempSocketPath();
  const { server, accepted } = listenOnce(path);
  await new Promise((resolve) => server.once("listening", resolve));
  const socket = connect(path);
  const errors: Error[] = [];
  const conn = new Connection(socket, registry, {
    onError: (e) => errors.push(e),
    ...options,
  });
  const peer = new RawPeer(await accepted);
  t.after(() => {
    conn.close();
    peer.socket.destroy();
    server.close();
    cleanup();
  });
  return { conn, peer, errors, socket };
}

const response = (id: number, result: string, error = ""): string =>
  `{"type":2,"id":${id},"method":"","args":null,"result":${result},"error":${JSON.stringify(error)}}`;

test("connection: outgoing calls take ids from 0 and resolve by id in any order", async (t) => {
  const { conn, peer } = await connected(t);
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
  const { conn, peer, errors } = await connected(t);
  peer.send(response(7, "[1]"));
  peer.send('{"type":3,"id":0,"method":"TsIpcApi.Div","args":[1,1],"result":null,"error":""}'); // ignored
  peer.send('{"type":0}');
  const call = conn.call("P.M");
  assert.match(await peer.nextLine(), /"id":0,/);
  peer.send(response(0, "[2]"));
  assert.deepEqual(await call, [2]);
  assert.deepEqual(errors.map((e) => e.message), ["received response for unknown call id: 7"]);
  assert.deepEqual(peer.unread, []); // nothing answered the type-3 and type-0 messages
});

test("connection: incoming calls are answered with their id", async (t) => {
  const { peer } = await connected(t);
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
  const { conn, peer, errors } = await connected(t, {}, registry);
  const names = ["Plain", "Throws", "Async", "Rejects", "Thenable", "BadReturn", "Absent"];
  const calls = names.map((m, i) => `{"type":1,"id":${i},"method":"Mix.${m}","args":[10],"result":null,"error":""}`);
  peer.socket.write(calls.join("\n") + "\n");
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

test("connection: close fails every pending call, and calls after it fail to send", async (t) => {
  const { conn, peer } = await connected(t);
  const calls = [conn.call("P.A"), conn.call("P.B"), conn.call("P.C")];
  await peer.nextLine();
  conn.close();
  for (const c of calls) await assert.rejects(c, { message: "call cancelled due to ipc termination" });
  conn.close(); // a second close changes nothing
  await assert.rejects(conn.call("P.D"), /^Error: send call: write message: /);
  assert.ok((await conn.readEnded) instanceof Error);
});

test("connection: the peer closing ends reading plainly and cancels pending calls", async (t) => {
  const { conn, peer } = await connected(t);
  const call = conn.call("P.A");
  await peer.nextLine();
  // the last line has no LF and still counts
  peer.socket.end(response(9, "[1]"));
  await assert.rejects(call, { message: "call cancelled due to ipc termination" });
  assert.equal(await conn.readEnded, null);
});

test("connection: a last response line without LF at the end of the stream is delivered", async (t) => {
  const { conn, peer } = await connected(t);
  const call = conn.call("P.A");
  await peer.nextLine();
  peer.socket.end(response(0, "[8]"));
  assert.deepEqual(await call, [8]);
});

test("connection: after stop, outgoing calls are refused and incoming ones dropped", async (t) => {
  const { conn, peer } = await connected(t);
  const before = conn.call("P.A");
  await peer.nextLine();
  conn.stop();
  await assert.rejects(conn.call("P.B"), { message: "ipc is stopping" });
  peer.send('{"type":1,"id":5,"method":"TsIpcApi.Div","args":[4,2],"result":null,"error":""}');
  peer.send(response(0, "[1]")); // read after the call line, so the call was seen by then
  assert.deepEqual(await before, [1]);
  await new Promise((resolve) => setTimeout(resolve, 50));
  assert.deepEqual(peer.unread, []);
  assert.equal(conn.processingCalls, 0);
});

test("connection: an undecodable line stops reading for good", async (t) => {
  const { conn, peer, errors } = await connected(t);
  peer.send('{"type":1.5}');
  peer.send('{"type":1,"id":1,"method":"TsIpcApi.Div","args":[4,2],"result":null,"error":""}');
  const ended = await conn.readEnded;
  assert.ok(ended instanceof Error);
  assert.match(ended.message, /^unmarshal message: /);
  assert.deepEqual(errors, [ended]);
  await new Promise((resolve) => setTimeout(resolve, 50));
  assert.deepEqual(peer.unread, []);
});

test("connection: a line over the limit is a read error", async (t) => {
  const { conn, peer } = await connected(t, { maxLineLength: 64 });
  peer.socket.write("x".repeat(100));
  const ended = await conn.readEnded;
  assert.ok(ended instanceof Error);
  assert.match(ended.message, /exceeds the limit of 64 bytes/);
});

const delay = (ms: number): Promise<void> => new Promise((resolve) => setTimeout(resolve, ms));

const fatalReads: Array<{ name: string; options: ConnectionOptions; send: string; ended: RegExp }> = [
  { name: "an undecodable line", options: {}, send: "{not json\n", ended: /^unmarshal message: / },
  { name: "a line over the limit", options: { maxLineLength: 64 }, send: "x".repeat(100), ended: /exceeds the limit of 64 bytes/ },
];

for (const c of fatalReads) {
  test(`connection: ${c.name} fails the pending calls with ConnectionError, and later calls at once`, async (t) => {
    const { conn, peer, errors } = await connected(t, c.options);
    const first = conn.call("P.A");
    const second = conn.call("P.B", [1]);
    await peer.nextLine();
    await peer.nextLine();
    peer.socket.write(c.send);
    const ended = await conn.readEnded;
    assert.ok(ended instanceof Error);
    assert.match(ended.message, c.ended);
    assert.deepEqual(errors, [ended]);
    for (const call of [first, second, conn.call("P.C")]) {
      await assert.rejects(call, (e: unknown) => {
        assert.ok(e instanceof ConnectionError);
        assert.equal(e.message, kCancelledText);
        assert.equal(e.cause, ended);
        return true;
      });
    }
    assert.equal(conn.pendingCalls, 0);
    await delay(50);
    assert.deepEqual(peer.unread, []); // the call made after the end was never sent
  });
}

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
    const { conn, peer, errors, socket } = await connected(t, { maxPendingOutput: bound }, registry);
    peer.socket.pause(); // the peer reads nothing for now
    const calls: string[] = [];
    for (let i = 0; i < total; i++) calls.push(fillCall(i, size, letter(i)));
    peer.socket.write(calls.join("\n") + "\n");

    await until("reading to pause", () => conn.inputPaused);
    const startedAtPause = started();
    // Every queued write counts its bytes and kQueuedWriteCost, and the pause came with the write
    // that passed the bound (or the socket's own mark, when that is more): so the bytes still
    // queued are at most this.
    const line = response(total, `["${"a".repeat(size)}"]`).length + 1;
    const most = Math.max(
      ((bound + line + kQueuedWriteCost) * line) / (line + kQueuedWriteCost),
      socket.writableHighWaterMark + line,
    );
    assert.ok(startedAtPause < total);
    assert.ok(socket.writableLength <= most, `output queue ${socket.writableLength} bytes, at most ${most} expected`);
    await delay(100);
    assert.equal(started(), startedAtPause, "no call starts while the output is full");
    assert.equal(conn.inputPaused, true);
    assert.ok(peer.socket.writableLength > 0, "the peer's writes back up");

    // Our own call still goes out behind the answers; its response is read once the output drains.
    const late = conn.call("P.Late", [1]);
    peer.socket.resume();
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
  const { conn, peer } = await connected(t, { maxPendingOutput: 64 * 1024 }, registry);
  const ours = conn.call("P.M");
  await peer.nextLine();
  peer.socket.pause();
  // One write, so one read: a call whose answer (1 MiB) passes the bound, then a call, the
  // response to our call, and another call.
  peer.socket.write([fillCall(0, 1 << 20, "a"), fillCall(1, 3, "b"), response(0, "[7]"), fillCall(2, 3, "c")].join("\n") + "\n");
  assert.deepEqual(await ours, [7]);
  assert.equal(conn.inputPaused, true);
  assert.equal(started(), 1);

  peer.socket.resume();
  assert.equal(await peer.nextLine(), response(0, `["${"a".repeat(1 << 20)}"]`));
  assert.equal(await peer.nextLine(), response(1, '["bbb"]'));
  assert.equal(await peer.nextLine(), response(2, '["ccc"]'));
  assert.equal(started(), 3);
});
