// The child's end as its own code sees it, with a real child process (wind_down_child.js) and
// this test as the parent: on SIGINT, the parent's close or a fatal line, the call still waiting
// fails with ConnectionError, its catch and finally run, the running handler's signal ends and
// the handler finishes, and onClose runs with the reason, all before the process exits with the
// status of that end; a wind-down that does not finish is cut off at runChild's bound.

import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import { join } from "node:path";
import { test, type TestContext } from "node:test";
import { decodeMessage } from "../decode";
import { kCancelledText } from "../errors";
import { listenOnce, RawPeer, tempSocketPath, until } from "./helpers";

const kChildScript = join(__dirname, "wind_down_child.js");

interface Exit {
  code: number | null;
  signal: NodeJS.Signals | null;
}

interface Child {
  proc: ChildProcess;
  peer: RawPeer;
  stdout: () => string;
  stderr: () => string;
  exited: Promise<Exit>;
}

async function startChild(t: TestContext, env: Record<string, string>): Promise<Child> {
  const { path, cleanup } = tempSocketPath();
  const { server, accepted } = listenOnce(path);
  await new Promise((resolve) => server.once("listening", resolve));
  const proc = spawn(process.execPath, [kChildScript, "--ipc-socket", path], {
    stdio: ["pipe", "pipe", "pipe"],
    env: { ...process.env, ...env },
  });
  let out = "";
  let err = "";
  proc.stdout.setEncoding("utf8").on("data", (s: string) => (out += s));
  proc.stderr.setEncoding("utf8").on("data", (s: string) => (err += s));
  const exited = new Promise<Exit>((resolve) => proc.once("exit", (code, signal) => resolve({ code, signal })));
  t.after(() => {
    proc.kill("SIGKILL");
    server.close();
    cleanup();
  });
  const peer = new RawPeer(await accepted);
  return { proc, peer, stdout: () => out, stderr: () => err, exited };
}

/** The child's exit, or a failure when it is still running after `ms` (instead of hanging). */
async function exitWithin(child: Child, ms: number): Promise<Exit> {
  let timer: NodeJS.Timeout | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`child still running after ${ms} ms; stdout: ${child.stdout()}`)), ms);
  });
  try {
    return await Promise.race([child.exited, late]);
  } finally {
    clearTimeout(timer);
  }
}

const kWaitCall = '{"type":1,"id":0,"method":"P.Wait","args":null,"result":null,"error":""}';

/** Up to the point where the child's call waits and its handler W.Hold runs. */
async function childWaiting(t: TestContext, env: Record<string, string> = {}): Promise<Child> {
  const child = await startChild(t, env);
  assert.equal(await child.peer.nextLine(), kWaitCall);
  child.peer.send('{"type":1,"id":0,"method":"W.Hold","args":null,"result":null,"error":""}');
  await until("the handler to run", () => child.stdout().includes("holding\n"));
  return child;
}

const kBadLine = "{not json";
const badLineError = ((): string => {
  try {
    decodeMessage(Buffer.from(kBadLine));
  } catch (e) {
    return `unmarshal message: ${(e as Error).message}`;
  }
  throw new Error("the bad line decodes");
})();

const ends: Array<{
  name: string;
  end: (child: Child) => void;
  exit: Exit;
  caught: string;
  handler: string;
  closed: string;
  stderr: string;
}> = [
  {
    name: "SIGINT",
    end: (child) => child.proc.kill("SIGINT"),
    exit: { code: 0, signal: null },
    caught: `caught: ConnectionError closed: ${kCancelledText}`,
    handler: "handler: ConnectionError closed: ipc is stopping",
    closed: "closed: interrupt 0 -",
    stderr: "",
  },
  {
    name: "the parent closing the connection",
    end: (child) => child.peer.writer.end(),
    exit: { code: 0, signal: null },
    caught: `caught: ConnectionError closed: ${kCancelledText}`,
    handler: `handler: ConnectionError closed: ${kCancelledText}`,
    closed: "closed: parent-closed 0 -",
    stderr: "",
  },
  {
    name: "a line that cannot be read",
    end: (child) => child.peer.send(kBadLine),
    exit: { code: 1, signal: null },
    caught: `caught: ConnectionError protocol: ${kCancelledText}`,
    handler: `handler: ConnectionError closed: ${kCancelledText}`,
    closed: `closed: read-failed 1 ${badLineError}`,
    stderr: `ipc: ${badLineError}\n`,
  },
];

for (const c of ends) {
  test(`wind-down: on ${c.name} the child's own code runs before it exits with status ${c.exit.code}`, async (t) => {
    // A bound far beyond what the wind-down needs: the child exits when its code is done.
    const child = await childWaiting(t, { WIND_DOWN_MS: "600000" });
    c.end(child);
    assert.deepEqual(await exitWithin(child, 10000), c.exit);
    const lines = child.stdout().split("\n");
    assert.equal(lines.pop(), "", "the output ends with a whole line");
    // The handler's lines come in their order, among the others in theirs.
    const handlerLines = [c.handler, "handler done"];
    assert.deepEqual(
      lines.filter((l) => handlerLines.includes(l)),
      handlerLines,
      child.stdout(),
    );
    assert.deepEqual(
      lines.filter((l) => !handlerLines.includes(l)),
      ["holding", c.caught, "finally", c.closed],
    );
    assert.equal(child.stderr(), c.stderr);
  });
}

test("wind-down: an onClose that never finishes is cut off at windDownMs, with the status of the end", async (t) => {
  const child = await childWaiting(t, { WIND_DOWN_MS: "50", WIND_DOWN_CLOSE: "hang" });
  child.proc.kill("SIGINT");
  assert.deepEqual(await exitWithin(child, 10000), { code: 0, signal: null });
  assert.ok(child.stdout().includes("finally\nclosed: interrupt 0 -\n"), child.stdout());
});

test("wind-down: a SIGINT repeated while the child winds down does not cut it short", async (t) => {
  const child = await childWaiting(t, { WIND_DOWN_MS: "600000", WIND_DOWN_CLOSE: "stdin" });
  child.proc.kill("SIGINT");
  await until("onClose to run", () => child.stdout().includes("closed: "));
  child.proc.kill("SIGINT"); // as the parent does once a second
  // Given time to arrive: a child that the second one killed ends by the signal.
  await new Promise((resolve) => setTimeout(resolve, 200));
  child.proc.stdin!.write("go on\n");
  assert.deepEqual(await exitWithin(child, 10000), { code: 0, signal: null });
  assert.ok(child.stdout().includes("closed: interrupt 0 -\n"), child.stdout());
  assert.ok(child.stdout().includes("onClose done\n"), child.stdout());
});
