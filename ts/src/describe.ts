// The reserved endpoint "_ipc", which the child answers besides the endpoints it publishes:
// "_ipc.Describe" tells the parent (a tool, a person at a shell) what this child publishes, in
// the shape the C++ side answers with. A published endpoint of the same name takes its place.

import type { Value } from "./message";
import type { Handler } from "./reply";

/** What describing a method reads of it (the registry's PublishedMethod has it). */
interface Described {
  readonly params: number;
  readonly paramTypes?: readonly { readonly kind: string }[];
}

export const kReservedEndpoint = "_ipc";

/**
 * "_ipc.Describe": no arguments; answers one value, a list with an object per published method,
 * in byte order of endpoint, then method: { endpoint, method, params }. A typed handler's
 * parameters are named by their kinds ("integer", ...); an untyped one declares only how many it
 * takes, so each of its parameters is "any".
 */
export function describeMethod(endpoints: ReadonlyMap<string, ReadonlyMap<string, Described>>): {
  readonly name: string;
  readonly params: number;
  readonly invoke: Handler;
} {
  return {
    name: "Describe",
    params: 0,
    // Read at each call: endpoints may still be published until the connection runs.
    invoke: () => [describe(endpoints)],
  };
}

function describe(endpoints: ReadonlyMap<string, ReadonlyMap<string, Described>>): Value[] {
  const list: Value[] = [];
  for (const endpoint of [...endpoints.keys()].sort(byCodePoint)) {
    const methods = endpoints.get(endpoint)!;
    for (const method of [...methods.keys()].sort(byCodePoint)) {
      const published = methods.get(method)!;
      const params: Value[] = published.paramTypes?.map((t) => t.kind) ?? new Array<Value>(published.params).fill("any");
      list.push({ endpoint, method, params });
    }
  }
  return list;
}

/** Byte order of the UTF-8 names, as the C++ side sorts them (code points sort the same way). */
function byCodePoint(a: string, b: string): number {
  const x = [...a];
  const y = [...b];
  for (let i = 0; i < Math.min(x.length, y.length); i++) {
    const d = x[i]!.codePointAt(0)! - y[i]!.codePointAt(0)!;
    if (d !== 0) return d;
  }
  return x.length - y.length;
}
