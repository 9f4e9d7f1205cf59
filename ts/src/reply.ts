// What a published handler is and gives back: the types the registry, the dispatcher and typed
// handlers share, apart from any of them.

import type { Value } from "./message";

/**
 * What a handler gives back: an array of result values (empty or nothing at all means no
 * results), or a `Reply` when an error text goes out together with results. Throwing (or
 * rejecting) answers the call with "handle call panicked: <message>".
 */
export type HandlerResult = readonly Value[] | Reply | null | undefined | void;

/** A published method; it receives the call's arguments, top-level blob objects as Buffers. */
// `any` parameters let handlers declare the types they expect, e.g. (a: number, b: number);
// the dispatcher passes decoded values and a handler rejects kinds it cannot use by throwing.
// eslint-disable-next-line @typescript-eslint/no-explicit-any -- unknown[] would refuse (a: number) => ...
export type Handler = (...args: any[]) => HandlerResult | Promise<HandlerResult>;

/**
 * Results and an error text together, e.g. `new Reply([0], "zero division")`. `R` is the type of
 * the results, which a typed handler's declaration checks (see `typedMethod`).
 */
export class Reply<const R extends readonly Value[] | null = readonly Value[] | null> {
  constructor(
    readonly result: R,
    readonly error: string,
  ) {}
}
