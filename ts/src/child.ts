// The child's life around one connection: find the socket path on the command line, connect,
// serve calls, and end the process when the parent closes the connection or sends SIGINT.

import { connect } from "node:net";
import { Connection, type ConnectionOptions } from "./connection";
import { describeThrown } from "./dispatch";
import type { EndpointRegistry } from "./endpoints";
import { startTimer } from "./timer";

export const kSocketFlag = "--ipc-socket";

/**
 * Once the child's end has begun, how long its own code (`onConnected`, `onClose`, the handlers
 * still running) may still run by default before the process exits all the same.
 */
export const kWindDownMs = 2000;

/** The path after "--ipc-socket" (or given as "--ipc-socket=<path>"), or null when absent. */
export function socketPathFromArgs(argv: readonly string[]): string | null {
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i]!;
    if (arg === kSocketFlag) return argv[i + 1] ?? null;
    if (arg.startsWith(`${kSocketFlag}=`)) return arg.slice(kSocketFlag.length + 1);
  }
  return null;
}

/** Connects to the parent's socket and starts serving the registry's endpoints. */
export function connectToParent(
  socketPath: string,
  registry: EndpointRegistry,
  options: ConnectionOptions = {},
): Promise<Connection> {
  return new Promise((resolve, reject) => {
    const socket = connect(socketPath);
    const onError = (err: Error): void => reject(new Error(`connect to ${socketPath}: ${err.message}`));
    socket.once("error", onError);
    socket.once("connect", () => {
      socket.off("error", onError);
      resolve(new Connection(socket, registry, options));
    });
  });
}

/** Why the child is ending, as `onClose` learns it. */
export interface ChildEnd {
  /**
   * "interrupt": SIGINT; "parent-closed": the parent closed the connection; "read-failed": the
   * parent's data could not be read (an undecodable or over-long line) or reading failed.
   */
  readonly cause: "interrupt" | "parent-closed" | "read-failed";
  /** What ended reading for "read-failed"; null otherwise. */
  readonly error: Error | null;
  /** The status the process exits with: 0, or 1 for "read-failed". */
  readonly exitCode: number;
}

export interface RunChildOptions {
  /** Command line to take the socket path from (default `process.argv`). */
  argv?: readonly string[];
  /**
   * Runs once connected, e.g. to call the parent; a failure is printed, the child keeps serving.
   * When the child ends, its calls still waiting fail with `ConnectionError` first, and the
   * process waits for it (up to `windDownMs`) so that its catch and finally run.
   */
  onConnected?: (conn: Connection) => void | Promise<void>;
  /**
   * Runs once the child's end has begun, after the calls still waiting have failed, with the
   * reason; the process exits once it, `onConnected` and the handlers still running have
   * finished, or once `windDownMs` has passed. A failure is printed.
   */
  onClose?: (end: ChildEnd) => void | Promise<void>;
  /**
   * How long the child's own code may still run once its end has begun (default 2000 ms;
   * Infinity waits for it however long it takes).
   */
  windDownMs?: number;
}

/**
 * Runs the process as an IPC child until the connection ends, then exits: status 0 when the
 * parent closed the connection or sent SIGINT, 1 when the parent's data could not be read
 * (an undecodable or over-long line), 2 when the command line names no socket. Before it exits,
 * the calls still waiting for the parent fail with `ConnectionError`, the running handlers'
 * signals end, and `onConnected`, `onClose` and those handlers get up to `windDownMs` to finish.
 */
export async function runChild(registry: EndpointRegistry, options: RunChildOptions = {}): Promise<void> {
  const windDownMs = options.windDownMs ?? kWindDownMs;
  if (!(windDownMs >= 0)) throw new RangeError(`windDownMs must be a number of milliseconds >= 0, got ${windDownMs}`);
  const socketPath = socketPathFromArgs(options.argv ?? process.argv);
  if (socketPath === null) {
    process.stderr.write(`usage: ${kSocketFlag} <socket path> is required\n`);
    return exitAfterFlush(2);
  }
  let conn: Connection;
  try {
    conn = await connectToParent(socketPath, registry, {
      onError: (err) => process.stderr.write(`ipc: ${err.message}\n`),
    });
  } catch (e) {
    process.stderr.write(`ipc: ${describeThrown(e)}\n`);
    return exitAfterFlush(1);
  }

  const onConnected = options.onConnected;
  const served =
    onConnected === undefined
      ? Promise.resolve()
      : (async () => {
          try {
            await onConnected(conn);
          } catch (e) {
            process.stderr.write(`ipc: ${describeThrown(e)}\n`);
          }
        })();

  // The first end decides; a SIGINT during the wind-down (the parent repeats it) changes nothing.
  const end = await new Promise<ChildEnd>((resolve) => {
    process.on("SIGINT", () => resolve({ cause: "interrupt", error: null, exitCode: 0 }));
    void conn.readEnded.then((err) =>
      resolve(err === null ? { cause: "parent-closed", error: null, exitCode: 0 } : { cause: "read-failed", error: err, exitCode: 1 }),
    );
  });
  // Stop taking calls first, so nothing new starts while the socket goes away; closing fails
  // the calls still waiting before anything below runs.
  if (end.cause === "interrupt") conn.stop();
  conn.close();
  // Should nothing be left to keep the process alive meanwhile, it ends with the same status.
  process.exitCode = end.exitCode;

  const onClose = options.onClose;
  const closed =
    onClose === undefined
      ? Promise.resolve()
      : (async () => {
          // After the catch blocks that the failed calls reach by promise steps alone.
          await new Promise((resolve) => setImmediate(resolve));
          try {
            await onClose(end);
          } catch (e) {
            process.stderr.write(`ipc: ${describeThrown(e)}\n`);
          }
        })();
  let stopTimer = (): void => {};
  const bounded = new Promise<void>((resolve) => (stopTimer = startTimer(windDownMs, resolve)));
  await Promise.race([Promise.all([served, closed, conn.whenIdle()]), bounded]);
  stopTimer();
  return exitAfterFlush(end.exitCode);
}

/**
 * Exits once what was written to stdout and stderr has gone out (on some systems pipes are
 * written asynchronously and process.exit would cut them short); a stuck stream cannot keep the
 * process alive for more than a moment.
 */
function exitAfterFlush(code: number): Promise<void> {
  process.exitCode = code;
  return new Promise(() => {
    let waiting = 2;
    const done = (): void => {
      if (--waiting === 0) process.exit(code);
    };
    setTimeout(() => process.exit(code), 1000).unref();
    process.stdout.write("", done);
    process.stderr.write("", done);
  });
}
