// A child for the wind-down tests (not a test file itself): it calls the parent's P.Wait, which
// the test never answers, serves W.Hold, whose handler waits for its signal, and writes on
// standard output what its own code sees as the child ends. WIND_DOWN_MS sets runChild's bound;
// WIND_DOWN_CLOSE says what onClose does after its line: "return", "hang" (never finish), or
// "stdin" (wait for a line on standard input).

import { once } from "node:events";
import { runChild } from "../child";
import { EndpointRegistry } from "../endpoints";
import { ConnectionError } from "../errors";
import { withSignal } from "../handler_signal";

const say = (line: string): void => void process.stdout.write(`${line}\n`);

function describe(e: unknown): string {
  return e instanceof ConnectionError ? `ConnectionError ${e.code}: ${e.message}` : `other: ${String(e)}`;
}

const registry = new EndpointRegistry().publish(
  {
    Hold: withSignal(async (signal: AbortSignal) => {
      say("holding");
      await new Promise((resolve) => signal.addEventListener("abort", resolve, { once: true }));
      say(`handler: ${describe(signal.reason)}`);
      // Its own wind-down takes a turn of the event loop or more; the process waits for it.
      await new Promise((resolve) => setTimeout(resolve, 20));
      say("handler done");
    }),
  },
  "W",
);

const mode = process.env["WIND_DOWN_CLOSE"] ?? "return";
const windDownMs = process.env["WIND_DOWN_MS"];

void runChild(registry, {
  ...(windDownMs === undefined ? {} : { windDownMs: Number(windDownMs) }),
  onConnected: async (conn) => {
    try {
      await conn.call("P.Wait");
      say("answered");
    } catch (e) {
      say(`caught: ${describe(e)}`);
    } finally {
      say("finally");
    }
  },
  onClose: async (end) => {
    say(`closed: ${end.cause} ${end.exitCode} ${end.error === null ? "-" : end.error.message}`);
    if (mode === "hang") await new Promise(() => {});
    if (mode === "stdin") {
      await once(process.stdin, "data");
      say("onClose done");
    }
  },
});
