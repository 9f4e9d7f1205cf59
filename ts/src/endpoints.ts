// The registry of published endpoints and the lookup of "Endpoint.Method".

import { describeMethod, kReservedEndpoint } from "./describe";
import { wantsSignal } from "./handler_signal";
import type { Value } from "./message";
import type { Handler } from "./reply";
import { paramTypesOf, type ParamType } from "./typed_endpoint";

export { Reply, type Handler, type HandlerResult } from "./reply";

export interface PublishedMethod {
  readonly name: string;
  /** The handler's declared parameter count (its `length`): calls must pass exactly this many. */
  readonly params: number;
  /** A typed handler's parameter types (see `typedMethod`): each argument is accepted by its own. */
  readonly paramTypes?: readonly ParamType<Value>[];
  /** Whether the handler receives the call's AbortSignal after its parameters (see `withSignal`). */
  readonly wantsSignal?: boolean;
  readonly invoke: Handler;
}

/**
 * What `findMethod` gives: the method, or the reason there is none, worded as it follows
 * "find method: " in the response. A miss is the peer's ordinary mistake, not an exception.
 */
export type FindMethodResult =
  | { readonly ok: true; readonly method: PublishedMethod }
  | { readonly ok: false; readonly error: string };

const kPublishedName = /^\p{Lu}/u;

/**
 * Endpoints by name. An endpoint is any object: its methods whose names begin with an uppercase
 * letter are published (own ones and those of its class chain), each with the parameter count it
 * declares. The name defaults to the object's class name, so `new TsIpcApi()` is "TsIpcApi".
 * Read-only once the connection runs; publishing a second endpoint of the same name replaces
 * the first.
 */
export class EndpointRegistry {
  private readonly endpoints = new Map<string, Map<string, PublishedMethod>>();
  /**
   * Successful lookups by the full "Endpoint.Method" text, so a call spares the split and two map
   * look-ups. Only methods that exist are kept (never the peer's arbitrary unknown names, which
   * would let the cache grow without bound), and publishing empties it.
   */
  private readonly found = new Map<string, FindMethodResult>();

  publish(endpoint: object, name: string = classNameOf(endpoint)): this {
    if (name === "" || name.includes(".")) throw new TypeError(`invalid endpoint name: ${JSON.stringify(name)}`);
    const methods = new Map<string, PublishedMethod>();
    for (let o: object | null = endpoint; o !== null && o !== Object.prototype; o = Object.getPrototypeOf(o) as object | null) {
      for (const key of Object.getOwnPropertyNames(o)) {
        if (methods.has(key) || !kPublishedName.test(key)) continue;
        const fn: unknown = Object.getOwnPropertyDescriptor(o, key)?.value;
        if (typeof fn !== "function") continue;
        const handler = fn as Handler;
        const invoke: Handler = (...args) => handler.apply(endpoint, args);
        const paramTypes = paramTypesOf(fn);
        const published: PublishedMethod =
          paramTypes === undefined
            ? { name: key, params: handler.length, invoke }
            : { name: key, params: paramTypes.length, paramTypes, invoke };
        methods.set(key, wantsSignal(fn) ? { ...published, wantsSignal: true } : published);
      }
    }
    this.endpoints.set(name, methods);
    this.found.clear();
    return this;
  }

  /** Resolves "Endpoint.Method". */
  findMethod(methodName: string): FindMethodResult {
    const cached = this.found.get(methodName);
    if (cached !== undefined) return cached;
    const parts = methodName.split(".");
    if (parts.length !== 2) return { ok: false, error: `invalid method: ${methodName}` };
    const [endpointName, method] = parts as [string, string];
    const methods = this.endpoints.get(endpointName);
    if (methods === undefined) {
      if (endpointName !== kReservedEndpoint || method !== "Describe") {
        return { ok: false, error: `endpoint not found: ${endpointName}` };
      }
      return { ok: true, method: describeMethod(this.endpoints) };
    }
    const found = methods.get(method);
    if (found === undefined) return { ok: false, error: `method not found: ${method}` };
    const result = { ok: true, method: found } as const;
    this.found.set(methodName, result);
    return result;
  }
}

function classNameOf(endpoint: object): string {
  const ctor = (endpoint as { constructor?: { name?: unknown } }).constructor;
  const name = typeof ctor?.name === "string" ? ctor.name : "";
  if (name === "" || name === "Object") {
    throw new TypeError("an endpoint that is not a class instance needs an explicit name");
  }
  return name;
}
