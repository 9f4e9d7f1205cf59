// The child's life around one connection: find the socket path on the command line, connect,
// serve calls, and end the process when the parent closes the connection or sends SIGINT.

import { connect } from "node:net";
import { Connection, type ConnectionOptions } from "./connection";
import { describeThrown } from "./dispatch";
import type { EndpointRegistry } from "./endpoints";

export const kSocketFlag = "--ipc-socket";

/**
 * Once the connection has ended, how long `onConnected` may still run (to report the calls the
 * end has just failed, say) before the process exits all the same.
 */
const kWindDownMs = 100;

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

export interface RunChildOptions {
  /** Command line to take the socket path from (default `process.argv`). */
  argv?: readonly string[];
  /**
   * Runs once connected, e.g. to call the parent; a failure is printed, the child keeps serving.
   * The child's end does not wait for it: when the connection ends, its pending calls fail with
   * `ConnectionError` and it has a moment to finish before the process exits.
   */
  onConnected?: (conn: Connection) => void | Promise<void>;
}

/**
 * Runs the process as an IPC child until the connection ends, then exits: status 0 when the
 * parent closed the connection or sent SIGINT, 1 when the parent's data could not be read
 * (an undecodable or over-long line), 2 when the command line names no socket.
 */
export async function runChild(registry: EndpointRegistry, options: RunChildOptions = {}): Promise<void> {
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

  process.once("SIGINT", () => {
    // Stop taking calls first, so nothing new starts while the socket goes away.
    conn.stop();
    conn.close();
    void exitAfterFlush(0);
  });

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

  // The end of reading decides, whatever calls of ours are still waiting: they have failed by
  // the time it is known, and the code that made them gets a moment to report that.
  const ended = await conn.readEnded;
  conn.close();
  let timer: NodeJS.Timeout | undefined;
  await Promise.race([served, new Promise((resolve) => (timer = setTimeout(resolve, kWindDownMs)))]);
  clearTimeout(timer);
  return exitAfterFlush(ended === null ? 0 : 1);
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
