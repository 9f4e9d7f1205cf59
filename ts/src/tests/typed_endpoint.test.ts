// Typed handlers at run time: arguments refused before the handler runs, in the C++ side's
// words (tests/dispatch_test.cpp answers the same calls alike); what a handler receives; what
// "_ipc.Describe" says of them. And the code a caller's RemoteError gets for each kind of answer,
// over two crossed connections, so the texts come from the real dispatcher.

import assert from "node:assert/strict";
import { test, type TestContext } from "node:test";
import { Connection } from "../connection";
import { executeCall } from "../dispatch";
import { EndpointRegistry, Reply } from "../endpoints";
import { RemoteError, remoteErrorCode, type RemoteErrorCode } from "../errors";
import type { Value } from "../message";
import { kAny, kBoolean, kBytes, kInteger, kList, kNumber, kObject, kText, typedMethod } from "../typed_endpoint";
import { memoryPair, obj } from "./helpers";

function kindsEndpoint(entered: { count: number }) {
  const enter = () => void entered.count++;
  return {
    Int: typedMethod([kInteger], [kInteger], (v) => (enter(), [v])),
    Number: typedMethod([kNumber], [kNumber], (v) => (enter(), [v])),
    Flag: typedMethod([kBoolean], [kBoolean], (v) => (enter(), [v])),
    Text: typedMethod([kText], [kText], (v) => (enter(), [v])),
    Items: typedMethod([kList], [kInteger], (v) => (enter(), [v.length])),
    Fields: typedMethod([kObject], [kInteger], (v) => (enter(), [Object.keys(v).length])),
    Anything: typedMethod([kAny], [kAny, kBoolean], (v) => (enter(), [v, Buffer.isBuffer(v)])),
    Pair: typedMethod([kInteger, kText], [kText], (a, b) => (enter(), [`${a}${b}`])),
    Sum: typedMethod([kInteger, kInteger], [kInteger], (a, b) => (enter(), [a + b])),
    Div: typedMethod([kInteger, kInteger], [kInteger], (a, b) => (enter(), b === 0 ? new Reply([0], "zero division") : [Math.trunc(a / b)])),
    Bytes: typedMethod([kText], [kBytes], async (s) => (enter(), [Buffer.from(s)])),
  };
}

const panicked = (text: string) => ({ result: null, error: `handle call panicked: ${text}` });
const ok = (...result: Value[]) => ({ result, error: "" });

test("typed handler: an argument that does not suit is refused in the C++ side's words, the handler not run", async () => {
  const entered = { count: 0 };
  const registry = new EndpointRegistry().publish(kindsEndpoint(entered), "Kinds");
  const cases: Array<[string, Value[], { result: Value[] | null; error: string }]> = [
    ["Kinds.Int", [3.5], panicked("Kinds.Int: parameter 1 is number, it wants integer")],
    ["Kinds.Int", [2 ** 63], panicked("Kinds.Int: parameter 1 is number, it wants integer")],
    ["Kinds.Int", [Infinity], panicked("Kinds.Int: parameter 1 is number, it wants integer")],
    ["Kinds.Int", ["3"], panicked("Kinds.Int: parameter 1 is text, it wants integer")],
    ["Kinds.Int", [null], panicked("Kinds.Int: parameter 1 is null, it wants integer")],
    ["Kinds.Number", [true], panicked("Kinds.Number: parameter 1 is boolean, it wants number")],
    ["Kinds.Flag", [0], panicked("Kinds.Flag: parameter 1 is number, it wants boolean")],
    ["Kinds.Text", [[]], panicked("Kinds.Text: parameter 1 is list, it wants text")],
    ["Kinds.Items", [obj({})], panicked("Kinds.Items: parameter 1 is object, it wants list")],
    ["Kinds.Items", [null], panicked("Kinds.Items: parameter 1 is null, it wants list")],
    ["Kinds.Fields", [[]], panicked("Kinds.Fields: parameter 1 is list, it wants object")],
    ["Kinds.Fields", [null], panicked("Kinds.Fields: parameter 1 is null, it wants object")],
    ["Kinds.Anything", [null], panicked("Kinds.Anything: parameter 1 is null, it wants any value but null")],
    // The first argument that does not suit is the one reported.
    ["Kinds.Pair", ["x", "y"], panicked("Kinds.Pair: parameter 1 is text, it wants integer")],
    ["Kinds.Pair", [1, 2], panicked("Kinds.Pair: parameter 2 is number, it wants text")],
    ["Kinds.Sum", [1.5, 2], panicked("Kinds.Sum: parameter 1 is number, it wants integer")],
    ["Kinds.Div", [1, 0.5], panicked("Kinds.Div: parameter 2 is number, it wants integer")],
  ];
  for (const [method, args, want] of cases) {
    assert.deepStrictEqual(await executeCall(registry, method, args), want, `${method}(${JSON.stringify(args)})`);
  }
  assert.equal(entered.count, 0, "a handler ran with an argument that does not suit it");
  // The count is checked first, as for any handler.
  assert.deepStrictEqual(await executeCall(registry, "Kinds.Sum", [1]), { result: null, error: "args count mismatch: expected 2, got 1" });
});

test("typed handler: what suits arrives as the handler's type, and the answer is a handler's", async () => {
  const entered = { count: 0 };
  const registry = new EndpointRegistry().publish(kindsEndpoint(entered), "Kinds");
  const cases: Array<[string, Value[], { result: Value[] | null; error: string }]> = [
    ["Kinds.Sum", [1, 2], ok(3)],
    ["Kinds.Int", [-0], ok(0)],
    ["Kinds.Int", [-(2 ** 63)], ok(-(2 ** 63))],
    ["Kinds.Number", [1.5], ok(1.5)],
    ["Kinds.Flag", [false], ok(false)],
    ["Kinds.Text", [""], ok("")],
    ["Kinds.Items", [[1, null, "x"]], ok(3)],
    ["Kinds.Fields", [obj({ a: 1, b: null })], ok(2)],
    // A blob object arrives as a Buffer, as with untyped handlers; anything else as it came.
    ["Kinds.Anything", [obj({ d: "qg==", t: "blob" })], ok(Buffer.from([0xaa]), true)],
    ["Kinds.Anything", [false], ok(false, false)],
    ["Kinds.Pair", [7, "x"], ok("7x")],
    ["Kinds.Div", [7, 0], { result: [0], error: "zero division" }],
    ["Kinds.Bytes", ["hi"], ok(Buffer.from("hi"))],
  ];
  for (const [method, args, want] of cases) {
    const got = await executeCall(registry, method, args);
    assert.deepStrictEqual(got, want, `${method}(${JSON.stringify(args)})`);
  }
  assert.ok(Object.is((await executeCall(registry, "Kinds.Int", [-0])).result![0], 0), "-0 arrives as 0");
  assert.equal(entered.count, cases.length + 1);
});

test("typed and untyped handlers side by side: only the typed one refuses 1.5", async () => {
  class Untyped {
    Sum(a: number, b: number) {
      return [a + b];
    }
  }
  class Typed {
    Sum = typedMethod([kInteger, kInteger], [kInteger], (a, b) => [a + b]);
  }
  const registry = new EndpointRegistry().publish(new Untyped()).publish(new Typed());
  assert.deepStrictEqual(await executeCall(registry, "Untyped.Sum", [1.5, 2]), ok(3.5));
  assert.deepStrictEqual(
    await executeCall(registry, "Typed.Sum", [1.5, 2]),
    panicked("Typed.Sum: parameter 1 is number, it wants integer"),
  );
  assert.deepStrictEqual(await executeCall(registry, "Typed.Sum", [1, 2]), ok(3));
  assert.deepStrictEqual(await executeCall(registry, "_ipc.Describe", null), {
    result: [
      [
        { endpoint: "Typed", method: "Sum", params: ["integer", "integer"] },
        { endpoint: "Untyped", method: "Sum", params: ["any", "any"] },
      ],
    ],
    error: "",
  });
});

// A caller and a server on two crossed connections: every failure the server's dispatcher gives
// reaches the caller as a RemoteError with the code of its kind.
function crossed(t: TestContext, registry: EndpointRegistry): Connection {
  const { ours, theirs } = memoryPair();
  const caller = new Connection(ours, new EndpointRegistry());
  const server = new Connection(theirs, registry);
  t.after(() => {
    caller.close();
    server.close();
  });
  return caller;
}

test("RemoteError.code: the kind of each failure, as the C++ side's Error::remoteKind() names it", async (t) => {
  const entered = { count: 0 };
  const registry = new EndpointRegistry().publish(kindsEndpoint(entered), "Kinds").publish(
    {
      Throws: () => {
        throw new Error("boom");
      },
      Lookalike: (_x: Value) => {
        throw new Error("Div: parameter a must be an integer, got text");
      },
    },
    "Own",
  );
  const conn = crossed(t, registry);
  const cases: Array<[string, Value[] | null, RemoteErrorCode, string]> = [
    ["Kinds.Nope", null, "MethodNotFound", "find method: method not found: Nope"],
    ["Other.Sum", null, "MethodNotFound", "find method: endpoint not found: Other"],
    ["Kinds.Sum.x", null, "MethodNotFound", "find method: invalid method: Kinds.Sum.x"],
    ["Kinds.Sum", [1], "BadArguments", "args count mismatch: expected 2, got 1"],
    ["Kinds.Sum", [1.5, 2], "BadArguments", "handle call panicked: Kinds.Sum: parameter 1 is number, it wants integer"],
    ["Kinds.Anything", [null], "BadArguments", "handle call panicked: Kinds.Anything: parameter 1 is null, it wants any value but null"],
    ["Kinds.Div", [1, 0], "MethodFailed", "zero division"],
    ["Own.Throws", null, "MethodFailed", "handle call panicked: boom"],
    ["Own.Lookalike", [1], "MethodFailed", "handle call panicked: Div: parameter a must be an integer, got text"],
  ];
  for (const [method, args, code, text] of cases) {
    await assert.rejects(conn.call(method, args), (e: unknown) => {
      assert.ok(e instanceof RemoteError, `${method}: ${String(e)}`);
      assert.equal(e.remoteMessage, text, method);
      assert.equal(e.message, `remote error: ${text}`, method);
      assert.equal(e.code, code, method);
      return true;
    });
  }
});

test("remoteErrorCode: only the fixed shapes are refusals of arguments", () => {
  const cases: Array<[string, RemoteErrorCode]> = [
    ["handle call panicked: E.M: parameter 12 is null, it wants any value but null", "BadArguments"],
    // the words of earlier releases
    ["handle call panicked: argument 0 is text, parameter wants integer", "BadArguments"],
    ["handle call panicked: E.M: parameter x is odd, it wants even", "MethodFailed"],
    ["handle call panicked: : parameter 1 is text, it wants integer", "MethodFailed"],
    ["handle call panicked: E.M: parameter 1 is text", "MethodFailed"],
    ["handle call panicked: argument zero is text, parameter wants integer", "MethodFailed"],
    ["method not found: Nope", "MethodFailed"],
    ["find method: something else", "MethodFailed"],
    ["args count mismatch", "MethodFailed"],
    ["", "MethodFailed"],
  ];
  for (const [text, code] of cases) assert.equal(remoteErrorCode(text), code, text);
});
