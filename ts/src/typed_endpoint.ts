// Typed handlers: a method declares the kinds of its parameters and results once, tsc checks the
// handler against them, and the dispatcher refuses an argument of another kind before the
// handler runs, in the words the C++ side uses:
//
//   class Calc {
//     Sum = typedMethod([kInteger, kInteger], [kInteger], (a, b) => [a + b]);
//   }
//
// Sum(1.5, 2) is answered "handle call panicked: Calc.Sum: parameter 1 is number, it wants integer".

import { deserializeArg } from "./blob";
import { kWantsSignal } from "./handler_signal";
import type { Handler, Reply } from "./reply";
import type { Value } from "./message";

/** The kind of a value as the refusal texts name it (the C++ side's words). */
function kindOf(v: Value): string {
  if (v === null) return "null";
  if (Array.isArray(v)) return "list";
  switch (typeof v) {
    case "number":
    case "bigint":
      return "number";
    case "string":
      return "text";
    case "boolean":
      return "boolean";
    default:
      return v instanceof Uint8Array ? "byte string" : "object";
  }
}

/** A result's declared type: `T` is what the handler gives for it. */
export interface ValueType<T extends Value> {
  /** As "_ipc.Describe" words it. */
  readonly kind: string;
  /** Never set: carries `T` for the compiler. */
  readonly type?: T;
}

/** A parameter's declared type: what the dispatcher accepts for it, and gives the handler. */
export interface ParamType<T extends Value> extends ValueType<T> {
  /** The kind it wants, as a refusal names it ("integer", "any value but null"). */
  readonly wants: string;
  /** The argument as the handler receives it, or `kRefused`. */
  accept(arg: Value): T | typeof kRefused;
}

export const kRefused: unique symbol = Symbol("refused");

// Doubles below 2^63 in magnitude (and -2^63 itself) are the integers the C++ side takes.
const kTwoTo63 = 2 ** 63;

function paramType<T extends Value>(kind: string, wants: string, accept: (arg: Value) => T | typeof kRefused): ParamType<T> {
  return { kind, wants, accept };
}

/** A whole number within the signed 64-bit range; -0 arrives as 0. */
export const kInteger: ParamType<number> = paramType("integer", "integer", (v) =>
  typeof v === "number" && Number.isInteger(v) && v >= -kTwoTo63 && v < kTwoTo63 ? v + 0 : kRefused,
);
/** Any number. */
export const kNumber: ParamType<number> = paramType("number", "number", (v) => (typeof v === "number" ? v : kRefused));
export const kBoolean: ParamType<boolean> = paramType("boolean", "boolean", (v) => (typeof v === "boolean" ? v : kRefused));
export const kText: ParamType<string> = paramType("text", "text", (v) => (typeof v === "string" ? v : kRefused));
export const kList: ParamType<readonly Value[]> = paramType("list", "list", (v) => (Array.isArray(v) ? (v as readonly Value[]) : kRefused));
export const kObject: ParamType<{ readonly [key: string]: Value }> = paramType("object", "object", (v) =>
  v !== null && typeof v === "object" && !Array.isArray(v) && !(v instanceof Uint8Array)
    ? (v as { readonly [key: string]: Value })
    : kRefused,
);
/** Anything but null; a blob object arrives as a Buffer, as with untyped handlers. */
export const kAny: ParamType<Value> = paramType("any", "any value but null", (v) => (v === null ? kRefused : deserializeArg(v)));
/** A byte string result (sent as Base64 text); not a parameter type. */
export const kBytes: ValueType<Uint8Array> = { kind: "bytes" };

type TypesOf<T extends readonly ValueType<Value>[]> = { -readonly [K in keyof T]: T[K] extends ValueType<infer V extends Value> ? V : never };
type NullableTypesOf<T extends readonly ValueType<Value>[]> = {
  readonly [K in keyof T]: T[K] extends ValueType<infer V extends Value> ? V | null : never;
};

/**
 * What a typed handler gives back: its result values in order, or a `Reply` of them (each may be
 * null there) with an error text; a method without results may also give nothing.
 */
export type TypedResult<R extends readonly ValueType<Value>[]> =
  | TypesOf<R>
  | Readonly<TypesOf<R>>
  | Reply<NullableTypesOf<R>>
  | Reply<null>
  | (R extends readonly [] ? void | null : never);

/** The parameter types a typed handler was declared with; the registry reads them. */
export const kParamTypes: unique symbol = Symbol("velmor-ipc parameter types");

/** A handler made by `typedMethod`: callable as any handler, with its parameter types beside it. */
export interface TypedHandler extends Handler {
  readonly [kParamTypes]: readonly ParamType<Value>[];
}

/**
 * A handler of the given parameter and result types. Publish it as a method of an endpoint (a
 * class field or an entry of a plain object). Its argument count is the number of parameters;
 * an argument that does not suit its parameter is answered "handle call panicked: <Endpoint.Method>:
 * parameter N is <kind>, it wants <kind>" (N from 1) and the handler is not run. A handler that
 * declares one parameter more than `params` receives the call's AbortSignal there (see
 * handler_signal.ts): `(a, b, signal) => ...`.
 */
export function typedMethod<const P extends readonly ParamType<Value>[], const R extends readonly ValueType<Value>[]>(
  params: P,
  results: R,
  handler: (...args: [...TypesOf<P>, AbortSignal]) => TypedResult<R> | Promise<TypedResult<R>>,
): TypedHandler {
  void results; // declares the handler's result types; the values go out as any handler's do
  const invoke = (...args: unknown[]) => (handler as (...a: unknown[]) => ReturnType<Handler>)(...args);
  Object.defineProperty(invoke, "length", { value: params.length });
  Object.defineProperty(invoke, kParamTypes, { value: Object.freeze([...params]) });
  if (handler.length > params.length) Object.defineProperty(invoke, kWantsSignal, { value: true });
  return invoke as unknown as TypedHandler;
}

/** The parameter types of a handler made by `typedMethod`, else undefined. */
export function paramTypesOf(fn: unknown): readonly ParamType<Value>[] | undefined {
  return typeof fn === "function" ? (fn as Partial<TypedHandler>)[kParamTypes] : undefined;
}

/**
 * Accepts each argument for its parameter, in order: the values the handler receives, or the
 * answer for the first that does not suit.
 */
export function acceptArguments(
  methodName: string,
  params: readonly ParamType<Value>[],
  args: readonly Value[],
): { ok: true; args: unknown[] } | { ok: false; error: string } {
  const accepted: unknown[] = new Array<unknown>(args.length);
  for (let i = 0; i < args.length; i++) {
    const param = params[i]!;
    const arg = args[i]!;
    const value = param.accept(arg);
    if (value === kRefused) {
      return { ok: false, error: `handle call panicked: ${methodName}: parameter ${i + 1} is ${kindOf(arg)}, it wants ${param.wants}` };
    }
    accepted[i] = value;
  }
  return { ok: true, args: accepted };
}
