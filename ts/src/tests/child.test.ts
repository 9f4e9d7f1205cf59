// The demo child as the parent runs it: a real `node dist/index.js --ipc-socket <path>` process,
// with this test as the parent writing and checking raw lines.

import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import { join } from "node:path";
import { test, type TestContext } from "node:test";
import { decodeMessage } from "../decode";
import { xorBytes } from "../ts_ipc_api";
import { listenOnce, RawPeer, tempSocketPath, until } from "./helpers";

const kChildScript = join(__dirname, "..", "index.js");

interface Child {
  proc: ChildProcess;
  peer: RawPeer;
  stdout: () => string;
  stderr: () => string;
  exited: Promise<{ code: number | null; signal: NodeJS.Signals | null }>;
}

async function startChild(t: TestContext, args?: string[]): Promise<Child> {
  const { path, cleanup } = tempSocketPath();
  const { server, accepted } = listenOnce(path);
  await new Promise((resolve) => server.once("listening", resolve));
  const proc = spawn(process.execPath, [kChildScript, ...(args ?? ["--ipc-socket", path])], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  let err = "";
  proc.stdout.setEncoding("utf8").on("data", (s: string) => (out += s));
  proc.stderr.setEncoding("utf8").on("data", (s: string) => (err += s));
  const exited = new Promise<{ code: number | null; signal: NodeJS.Signals | null }>((resolve) =>
    proc.once("exit", (code, signal) => resolve({ code, signal })),
  );
  t.after(() => {
    proc.kill("SIGKILL");
    server.close();
    cleanup();
  });
  const peer = new RawPeer(await accepted);
  return { proc, peer, stdout: () => out, stderr: () => err, exited };
}

const kParentDivCall = '{"type":1,"id":0,"method":"ParentIpcApi.Div","args":[12,3],"result":null,"error":""}';

/** Takes the child's call to ParentIpcApi.Div and answers it. */
async function answerParentDiv(child: Child, result = "[4]", error = ""): Promise<void> {
  assert.equal(await child.peer.nextLine(), kParentDivCall);
  child.peer.send(`{"type":2,"id":0,"method":"","args":null,"result":${result},"error":${JSON.stringify(error)}}`);
}

test("child: calls the parent, answers calls byte for byte, exits 0 on SIGINT", async (t) => {
  const child = await startChild(t);
  await answerParentDiv(child);
  await until("the Div line on stdout", () => child.stdout().includes("\n"));
  assert.equal(child.stdout(), "call result ts->parent Div = 4\n");

  const exchanges: Array<[string, string]> = [
    [
      '{"type":1,"id":0,"method":"TsIpcApi.Div","args":[10,2],"result":null,"error":""}',
      '{"type":2,"id":0,"method":"","args":null,"result":[5],"error":""}',
    ],
    [
      '{"type":1,"id":1,"method":"TsIpcApi.XorData","args":[{"d":"qqqqqqqqqqqqqg==","t":"blob"},{"d":"8PDw8PDw8PDw8A==","t":"blob"}],"result":null,"error":""}',
      '{"type":2,"id":1,"method":"","args":null,"result":["WlpaWlpaWlpaWg=="],"error":""}',
    ],
    [
      '{"type":1,"id":2,"method":"TsIpcApi.Div","args":[7,0],"result":null,"error":""}',
      '{"type":2,"id":2,"method":"","args":null,"result":[0],"error":"zero division"}',
    ],
    [
      '{"type":1,"id":3,"method":"TsIpcApi.XorData","args":[{"d":"","t":"blob"},{"d":"AQ==","t":"blob"}],"result":null,"error":""}',
      '{"type":2,"id":3,"method":"","args":null,"result":[null],"error":"empty input data"}',
    ],
    [
      '{"type":1,"id":4,"method":"TsIpcApi.Div","args":[1],"result":null,"error":""}\r',
      '{"type":2,"id":4,"method":"","args":null,"result":null,"error":"args count mismatch: expected 2, got 1"}',
    ],
  ];
  for (const [call, want] of exchanges) {
    child.peer.send(call);
    assert.equal(await child.peer.nextLine(), want);
  }

  child.proc.kill("SIGINT");
  assert.deepEqual(await child.exited, { code: 0, signal: null });
  assert.equal(child.stderr(), "");
});

test("child: XorData of multi-megabyte blobs, twice", async (t) => {
  const child = await startChild(t);
  await answerParentDiv(child);
  // the second, smaller call reuses the buffers of the first
  for (const [id, size] of [[7, 3 << 20], [8, (2 << 20) + 1]] as const) {
    const a = randomBytes(size);
    const b = randomBytes(size);
    child.peer.send(
      `{"type":1,"id":${id},"method":"TsIpcApi.XorData","args":[{"d":"${a.toString("base64")}","t":"blob"},{"d":"${b.toString("base64")}","t":"blob"}],"result":null,"error":""}`,
    );
    const want = `{"type":2,"id":${id},"method":"","args":null,"result":["${xorBytes(a, b).toString("base64")}"],"error":""}`;
    assert.ok((await child.peer.nextLine(60000)) === want, `response ${id}`);
  }
  child.peer.writer.end();
  assert.deepEqual(await child.exited, { code: 0, signal: null });
});

test("child: a failed call to the parent is reported and the child serves on", async (t) => {
  const child = await startChild(t);
  await answerParentDiv(child, "null", "zero division");
  await until("the error on stderr", () => child.stderr().includes("\n"));
  assert.equal(child.stderr(), "call ts->parent Div failed: remote error: zero division\n");
  child.peer.send('{"type":1,"id":0,"method":"TsIpcApi.Div","args":[-9,2],"result":null,"error":""}');
  assert.equal(await child.peer.nextLine(), '{"type":2,"id":0,"method":"","args":null,"result":[-4],"error":""}');
  assert.equal(child.stdout(), "");
});

test("child: exits 0 when the parent closes the connection, even with its own call pending", async (t) => {
  const child = await startChild(t);
  assert.equal(await child.peer.nextLine(), kParentDivCall);
  child.peer.writer.end();
  assert.deepEqual(await child.exited, { code: 0, signal: null });
  assert.equal(child.stderr(), "call ts->parent Div failed: call cancelled due to ipc termination\n");
});

test("child: an undecodable line ends it with status 1", async (t) => {
  const child = await startChild(t);
  await answerParentDiv(child);
  child.peer.send("{not json");
  assert.deepEqual(await child.exited, { code: 1, signal: null });
  assert.match(child.stderr(), /^ipc: unmarshal message: /);
});

/** The child's exit, or a failure when it is still running after `ms` (instead of hanging). */
async function exitWithin(child: Child, ms: number): Promise<{ code: number | null; signal: NodeJS.Signals | null }> {
  let timer: NodeJS.Timeout | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`child still running after ${ms} ms`)), ms);
  });
  try {
    return await Promise.race([child.exited, late]);
  } finally {
    clearTimeout(timer);
  }
}

/** What the child reports for a line its decoder refuses. */
function unmarshalReport(line: string): string {
  try {
    decodeMessage(Buffer.from(line));
  } catch (e) {
    return `ipc: unmarshal message: ${(e as Error).message}\n`;
  }
  throw new Error(`${line.slice(0, 40)} decodes`);
}

// However long the bad line, the child ends the same way whether or not its own call still
// waits: the call fails first, then the child exits with status 1.
const kTenMillionDigitId = `{"type":1,"id":${"9".repeat(10_000_000)},"method":"TsIpcApi.Div","args":[1,1]}`;
const fatalLines: Array<{ name: string; line: string; answered: boolean }> = [
  { name: "an undecodable line while its call to the parent waits", line: "{not json", answered: false },
  { name: "an id of ten million digits after its call was answered", line: kTenMillionDigitId, answered: true },
  { name: "an id of ten million digits while its call to the parent waits", line: kTenMillionDigitId, answered: false },
];

for (const c of fatalLines) {
  test(`child: ${c.name} ends it with status 1`, async (t) => {
    const child = await startChild(t);
    if (c.answered) await answerParentDiv(child);
    else assert.equal(await child.peer.nextLine(), kParentDivCall);
    child.peer.send(c.line);
    assert.deepEqual(await exitWithin(child, 5000), { code: 1, signal: null });
    const report = unmarshalReport(c.line);
    assert.ok(report.length < 200, report);
    if (c.answered) {
      assert.equal(child.stderr(), report);
      assert.equal(child.stdout(), "call result ts->parent Div = 4\n");
    } else {
      assert.equal(child.stderr(), `${report}call ts->parent Div failed: call cancelled due to ipc termination\n`);
      assert.equal(child.stdout(), "");
    }
  });
}

test("child: a parent that does not read holds the child's reading back; once it reads, every call is answered", async (t) => {
  const child = await startChild(t);
  await answerParentDiv(child);
  await until("the Div line on stdout", () => child.stdout().includes("\n"));
  const peer = child.peer;
  peer.reader.pause();
  // Div(3i + 1, 3) = i: the answers alone are several times the child's bound on its output.
  const total = 200_000;
  const calls: string[] = [];
  for (let i = 0; i < total; i++) calls.push(`{"type":1,"id":${i},"method":"TsIpcApi.Div","args":[${3 * i + 1},3],"result":null,"error":""}`);
  const text = calls.join("\n") + "\n";
  // Written a piece at a time, each once the system has taken the one before, so that `taken`
  // tells how far the child's reading has let our writes go.
  const piece = 64 * 1024;
  let taken = 0;
  const writeFrom = (at: number): void => {
    if (at >= text.length) return;
    peer.writer.write(text.slice(at, at + piece), () => {
      taken = Math.min(at + piece, text.length);
      writeFrom(taken);
    });
  };
  writeFrom(0);

  // The child stops taking our bytes: our writes back up with most of the calls not sent.
  let last = -1;
  let still = 0;
  await until(
    "our writes to stop going out",
    () => {
      still = taken === last ? still + 1 : 0;
      last = taken;
      return still >= 20;
    },
    20000,
  );
  assert.ok(taken < text.length / 2, `${taken} of ${text.length} bytes went out`);

  peer.reader.resume();
  await until("every answer", () => peer.unread.length >= total, 30000);
  const answers = peer.unread;
  assert.equal(answers.length, total);
  const wrong = answers.findIndex((l, i) => l !== `{"type":2,"id":${i},"method":"","args":null,"result":[${i}],"error":""}`);
  assert.equal(wrong, -1, `answer ${wrong}: ${answers[wrong]}`);

  peer.writer.end();
  assert.deepEqual(await exitWithin(child, 5000), { code: 0, signal: null });
  assert.equal(child.stderr(), "");
});

test("child: without --ipc-socket it exits with status 2", async () => {
  const proc = spawn(process.execPath, [kChildScript], { stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  proc.stderr.setEncoding("utf8").on("data", (s: string) => (err += s));
  const code = await new Promise((resolve) => proc.once("exit", resolve));
  assert.equal(code, 2);
  assert.match(err, /--ipc-socket/);
});
