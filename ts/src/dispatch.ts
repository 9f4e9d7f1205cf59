// Runs one incoming call against the registry and produces what its response carries.

import { deserializeArg } from "./blob";
import { EndpointRegistry, Reply, type HandlerResult } from "./endpoints";
import { neverAborted } from "./handler_signal";
import type { Value } from "./message";
import { acceptArguments } from "./typed_endpoint";

export interface CallOutcome {
  /** Result values; null when there are none. */
  result: Value[] | null;
  /** Empty on success. */
  error: string;
}

/**
 * Never rejects: every failure, from an unknown method to a throwing handler, becomes the error
 * text of the outcome, worded as the parent words it.
 */
export async function executeCall(
  registry: EndpointRegistry,
  methodName: string,
  args: readonly Value[] | null,
  signalFor?: () => AbortSignal,
): Promise<CallOutcome> {
  return runCall(registry, methodName, args, signalFor);
}

/**
 * `executeCall` without the promise where none is needed: a handler that returns a plain value
 * is answered with the outcome itself, sparing the connection the microtask round trips of an
 * async wrapper; a promise comes back only for a handler that returned one. Throws only what
 * `executeCall` would reject with. `signalFor` gives the call's AbortSignal, asked for only when
 * the handler takes one (without it such a handler gets a signal that never ends).
 */
export function runCall(
  registry: EndpointRegistry,
  methodName: string,
  args: readonly Value[] | null,
  signalFor?: () => AbortSignal,
): CallOutcome | Promise<CallOutcome> {
  const found = registry.findMethod(methodName);
  if (!found.ok) return failure(`find method: ${found.error}`);
  const method = found.method;
  const got = args === null ? 0 : args.length;
  if (got !== method.params) return failure(`args count mismatch: expected ${method.params}, got ${got}`);
  let returned: HandlerResult | PromiseLike<HandlerResult>;
  try {
    let converted: unknown[] = [];
    if (method.paramTypes !== undefined) {
      // A typed handler's arguments are checked as the C++ side checks them, naming the method.
      const accepted = acceptArguments(methodName, method.paramTypes, args ?? []);
      if (!accepted.ok) return failure(accepted.error);
      converted = accepted.args;
    } else if (args !== null) {
      converted = args.map(deserializeArg);
    }
    if (method.wantsSignal === true) converted.push((signalFor ?? neverAborted)());
    returned = method.invoke(...converted);
    if (!isThenable(returned)) return toOutcome(returned);
  } catch (e) {
    return failure(`handle call panicked: ${describeThrown(e)}`);
  }
  return settle(returned);
}

/** The async tail for handlers that return a promise (or any thenable, as `await` takes it). */
async function settle(returned: PromiseLike<HandlerResult>): Promise<CallOutcome> {
  try {
    return toOutcome(await returned);
  } catch (e) {
    return failure(`handle call panicked: ${describeThrown(e)}`);
  }
}

function isThenable(v: unknown): v is PromiseLike<HandlerResult> {
  return v !== null && (typeof v === "object" || typeof v === "function") && typeof (v as { then?: unknown }).then === "function";
}

function toOutcome(returned: HandlerResult): CallOutcome {
  if (returned === undefined || returned === null) return { result: null, error: "" };
  if (returned instanceof Reply) return { result: nonEmpty(returned.result), error: returned.error };
  if (Array.isArray(returned)) return { result: nonEmpty(returned), error: "" };
  throw new TypeError("handler returned neither an array of results nor a Reply");
}

/** A response without result values carries an absent list, never []. */
function nonEmpty(list: readonly Value[] | null): Value[] | null {
  return list === null || list.length === 0 ? null : [...list];
}

function failure(error: string): CallOutcome {
  return { result: null, error };
}

/** The message of anything a handler may throw, Error or not. */
export function describeThrown(e: unknown): string {
  if (e instanceof Error) return e.message;
  try {
    return String(e);
  } catch {
    return "a value that cannot be described";
  }
}
