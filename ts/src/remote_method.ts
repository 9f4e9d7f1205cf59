// Typed calls: a child declares a method of the other side once, with its argument types and a
// result type, and calls it with type-checked arguments and a converted result.
//
//   const Div = defineMethod<[number, number], number>("ParentIpcApi.Div", kIntegerResult);
//   const quotient = await Div.call(conn, 12, 3); // 4

import { decodeBase64Text } from "./blob";
import type { CallOptions } from "./connection";
import { ConnectionError } from "./errors";
import type { Value } from "./message";

/** Anything that makes untyped calls, as `Connection` does. */
export interface Caller {
  call(method: string, args: readonly Value[] | null, options?: CallOptions): Promise<Value[] | null>;
}

/** A converted result, or what was wrong with the answer's values. */
export type Converted<T> = { readonly ok: true; readonly value: T } | ConversionFailure;

export interface ConversionFailure {
  readonly ok: false;
  readonly error: string;
}

/** How the values of an answer become the declared result: the `k...Result` constants. */
export interface ResultType<T> {
  convert(values: readonly Value[] | null): Converted<T>;
}

/** A method of the other side, declared once; see `defineMethod`. */
export interface RemoteMethod<A extends readonly Value[], R> {
  readonly method: string;
  /** Calls it: the arguments in order (none sends "args":null), the result converted. */
  call(caller: Caller, ...args: A): Promise<R>;
  /** `call` with a signal or deadline for this call (see `CallOptions`). */
  callWith(caller: Caller, options: CallOptions, ...args: A): Promise<R>;
}

/**
 * Declares the other side's "Endpoint.Method" with argument types `A` and result type `R`, the
 * latter given at run time too, as one of the `k...Result` constants, since the answer must be
 * converted by it (a byte string arrives as Base64 text).
 *
 * The call rejects as `Connection.call` does (`RemoteError`, `ConnectionError`), and with a
 * `ConnectionError` "protocol" ("call to <method>: ...") when the answer does not hold the
 * declared result.
 */
export function defineMethod<A extends readonly Value[], R>(method: string, result: ResultType<R>): RemoteMethod<A, R> {
  const callWith = async (caller: Caller, options: CallOptions, ...args: A): Promise<R> => {
    const values = await caller.call(method, args.length === 0 ? null : args, options);
    const converted = result.convert(values);
    if (!converted.ok) throw new ConnectionError("protocol", `call to ${method}: ${converted.error}`);
    return converted.value;
  };
  return { method, call: (caller, ...args) => callWith(caller, {}, ...args), callWith };
}

/** A result type that takes the first value, checked to be of `kind` by `accepts`. */
function firstValue<T>(kind: string, accepts: (v: Value) => v is Value & T): ResultType<T> {
  return { convert: (values) => withFirst<T>(values, kind, (v) => (accepts(v) ? { ok: true, value: v } : wrongKind(kind, v))) };
}

function withFirst<T>(values: readonly Value[] | null, kind: string, convert: (first: Value) => Converted<T>): Converted<T> {
  if (values === null || values.length === 0) return { ok: false, error: `expected ${kind} as the first result, got no results` };
  return convert(values[0]!);
}

function wrongKind(kind: string, v: Value): ConversionFailure {
  return { ok: false, error: `expected ${kind} as the first result, got ${kindOf(v)}` };
}

function kindOf(v: Value): string {
  if (v === null) return "null";
  if (Array.isArray(v)) return "a list";
  switch (typeof v) {
    case "number":
      return "a number";
    case "string":
      return "a text";
    case "boolean":
      return "a boolean";
    default:
      return "an object";
  }
}

/** The first result as a number, as it arrived (every number of an answer is a double). */
export const kNumberResult: ResultType<number> = firstValue("a number", (v): v is number => typeof v === "number");

/** The first result as an integer: a number truncated toward zero. */
export const kIntegerResult: ResultType<number> = {
  convert: (values) =>
    withFirst<number>(values, "a number", (v) => (typeof v === "number" ? { ok: true, value: Math.trunc(v) + 0 } : wrongKind("a number", v))),
};

export const kTextResult: ResultType<string> = firstValue("a text", (v): v is string => typeof v === "string");

export const kBooleanResult: ResultType<boolean> = firstValue("a boolean", (v): v is boolean => typeof v === "boolean");

/** The first result as bytes, from the standard Base64 text in which byte strings arrive. */
export const kBytesResult: ResultType<Buffer> = {
  convert: (values) =>
    withFirst<Buffer>(values, "a Base64 text", (v) => {
      if (typeof v !== "string") return wrongKind("a Base64 text", v);
      const decoded = decodeBase64Text(v);
      return decoded.ok ? { ok: true, value: decoded.bytes } : { ok: false, error: `error decoding blob: ${decoded.error}` };
    }),
};

/** The first result as it arrived, of any kind (null included). */
export const kValueResult: ResultType<Value> = firstValue("a value", (_v): _v is Value => true);

/** For methods answered without result values: whatever values come are ignored. */
export const kNoResult: ResultType<void> = { convert: () => ({ ok: true, value: undefined }) };
