// Handlers that take the call's AbortSignal: it is passed after the declared parameters, so the
// argument count a call must match stays the parameter count. The signal ends when the caller
// gives the call up (its cancel line), when stopping begins on this side, or when the connection
// ends; handing it on to `conn.call(..., { signal })` passes the cancellation further.

import type { Handler } from "./reply";

/** Marks a handler that receives the call's signal after its parameters. */
export const kWantsSignal: unique symbol = Symbol("velmor-ipc handler takes a signal");

/**
 * An untyped handler that takes the call's AbortSignal as its last parameter, e.g.
 * `Slow: withSignal(async (n: number, signal: AbortSignal) => ...)`. The call passes one argument
 * fewer than the handler declares: the signal is not one of them.
 */
// eslint-disable-next-line @typescript-eslint/no-explicit-any -- as in Handler (reply.ts): typed parameters
export function withSignal(handler: (...args: any[]) => ReturnType<Handler>): Handler {
  if (handler.length === 0) throw new TypeError("a handler given the signal declares it as its last parameter");
  const invoke: Handler = function (this: unknown, ...args: unknown[]) {
    return handler.apply(this, args);
  };
  Object.defineProperty(invoke, "length", { value: handler.length - 1 });
  Object.defineProperty(invoke, kWantsSignal, { value: true });
  return invoke;
}

/** Whether a published function receives the call's signal after its parameters. */
export function wantsSignal(fn: unknown): boolean {
  return typeof fn === "function" && (fn as { [kWantsSignal]?: boolean })[kWantsSignal] === true;
}

/**
 * What a handler that takes a signal gets when no connection runs the call: one that never ends,
 * its own, so that listeners a handler leaves on it go with it.
 */
export function neverAborted(): AbortSignal {
  return new AbortController().signal;
}
