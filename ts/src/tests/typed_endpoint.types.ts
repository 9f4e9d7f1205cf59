// Compile-time checks of typed handlers: tsc compiles this file with the package, and each
// `@ts-expect-error` line must be an error, so a check that stops biting fails the build. Nothing
// here runs (node:test runs the *.test.js files only).

import { Reply } from "../endpoints";
import { kAny, kBoolean, kBytes, kInteger, kList, kNumber, kObject, kText, typedMethod } from "../typed_endpoint";

// What a typed handler may give back.
export const accepted = {
  Sum: typedMethod([kInteger, kInteger], [kInteger], (a, b) => [a + b]),
  Div: typedMethod([kInteger, kInteger], [kInteger], (a, b) => (b === 0 ? new Reply([0], "zero division") : [Math.trunc(a / b)])),
  Nothing: typedMethod([kInteger], [kInteger], () => new Reply([null], "no value")),
  Fails: typedMethod([], [kInteger], () => new Reply(null, "failed")),
  Void: typedMethod([kText], [], (s) => {
    void s.length;
  }),
  Empty: typedMethod([kBoolean], [], () => []),
  Bytes: typedMethod([kAny], [kBytes], async (v) => [Buffer.from(JSON.stringify(v))]),
  Two: typedMethod([kList, kObject, kNumber], [kInteger, kText], (l, o, n) => [l.length + n, Object.keys(o).join()]),
  Reads: typedMethod([kText], [kText], (s: string) => [s.toUpperCase()]),
  // one parameter more than declared is the call's AbortSignal
  Signal: typedMethod([kInteger], [kBoolean], (n, signal) => [signal.aborted && n > 0]),
  NoParamsSignal: typedMethod([], [], (signal: AbortSignal) => void signal.throwIfAborted()),
};

export const refused = {
  // @ts-expect-error a bare value, not the list of results
  Bare: typedMethod([kInteger, kInteger], [kInteger], (a, b) => a + b),
  // @ts-expect-error a bare value from an async handler
  BareAsync: typedMethod([], [kInteger], async () => 1),
  // @ts-expect-error a text where an integer result is declared
  WrongResult: typedMethod([kInteger], [kInteger], (a) => [String(a)]),
  // @ts-expect-error two results where one is declared
  TooMany: typedMethod([kInteger], [kInteger], (a) => [a, a]),
  // @ts-expect-error no results where one is declared
  TooFew: typedMethod([kInteger], [kInteger], () => []),
  // @ts-expect-error a Reply of results of the wrong type
  WrongReply: typedMethod([kInteger], [kInteger], () => new Reply(["x"], "no")),
  // @ts-expect-error an integer parameter taken as a text
  WrongParam: typedMethod([kInteger], [kText], (a: string) => [a]),
  // @ts-expect-error more handler parameters than declared
  ExtraParam: typedMethod([kInteger], [], (a: number, b: number) => void (a + b)),
  // @ts-expect-error two handler parameters more than declared
  TwoExtra: typedMethod([kInteger], [], (a: number, s: AbortSignal, b: number) => void (a + b + Number(s.aborted))),
  // @ts-expect-error the place of the signal taken as a number
  SignalAsNumber: typedMethod([], [], (n: number) => void n),
  // @ts-expect-error a byte string is a result type, not a parameter type
  BytesParam: typedMethod([kBytes], [], () => []),
};
