import assert from "node:assert/strict";
import { test } from "node:test";
import { executeCall, type CallOutcome } from "../dispatch";
import { EndpointRegistry, Reply } from "../endpoints";
import type { Value } from "../message";
import { TsIpcApi } from "../ts_ipc_api";
import { obj } from "./helpers";

class Probe {
  Echo(x: Value): Value[] {
    return [x, Buffer.isBuffer(x)];
  }
  Nothing(): void {}
  async Twice(x: number): Promise<Value[]> {
    await new Promise((resolve) => setTimeout(resolve, 1));
    return [x * 2];
  }
  async Rejects(): Promise<Value[]> {
    throw new Error("boom");
  }
  ThrowsText(): never {
    // eslint-disable-next-line @typescript-eslint/only-throw-error -- a thrown non-Error is the case
    throw "plain text";
  }
  BadReturn(): number {
    return 5;
  }
  Partial(): Reply {
    return new Reply([1, "x"], "partial");
  }
  EmptyError(): Reply {
    return new Reply([1], "");
  }
  NoValues(): Value[] {
    return [];
  }
  hidden(): Value[] {
    return [];
  }
}

const registry = new EndpointRegistry().publish(new TsIpcApi()).publish(new Probe());

const blob = (bytes: number[] | Buffer): Value => obj({ d: Buffer.from(bytes).toString("base64"), t: "blob" });
const ok = (...result: Value[]): CallOutcome => ({ result, error: "" });
const fail = (error: string, result: Value[] | null = null): CallOutcome => ({ result, error });

const cases: Array<{ method: string; args: Value[] | null; want: CallOutcome | RegExp }> = [
  { method: "TsIpcApi.Div", args: [10, 2], want: ok(5) },
  { method: "TsIpcApi.Div", args: [-9, 2], want: ok(-4) },
  { method: "TsIpcApi.Div", args: [7, 0], want: fail("zero division", [0]) },
  { method: "TsIpcApi.Div", args: [3.5, 1], want: /^handle call panicked: / },
  { method: "TsIpcApi.Div", args: [1, null], want: /^handle call panicked: / },
  { method: "TsIpcApi.Div", args: [1], want: fail("args count mismatch: expected 2, got 1") },
  { method: "TsIpcApi.Div", args: null, want: fail("args count mismatch: expected 2, got 0") },
  { method: "TsIpcApi", args: null, want: fail("find method: invalid method: TsIpcApi") },
  { method: "TsIpcApi.Div.X", args: null, want: fail("find method: invalid method: TsIpcApi.Div.X") },
  { method: "TsIpcApi.", args: null, want: fail("find method: method not found: ") },
  { method: ".Div", args: null, want: fail("find method: endpoint not found: ") },
  { method: "Nope.Div", args: null, want: fail("find method: endpoint not found: Nope") },
  { method: "TsIpcApi.div", args: [1, 2], want: fail("find method: method not found: div") },
  { method: "Probe.hidden", args: null, want: fail("find method: method not found: hidden") },
  { method: "Probe.constructor", args: null, want: fail("find method: method not found: constructor") },
  {
    method: "TsIpcApi.XorData",
    args: [blob(Buffer.alloc(10, 0xaa)), blob(Buffer.alloc(10, 0xf0))],
    want: ok(Buffer.alloc(10, 0x5a)),
  },
  { method: "TsIpcApi.XorData", args: [blob([]), blob([1])], want: fail("empty input data", [null]) },
  { method: "TsIpcApi.XorData", args: [blob([1, 2, 3]), blob([1, 2, 3, 4])], want: fail("input data length mismatch", [null]) },
  { method: "TsIpcApi.XorData", args: ["qg==", "qg=="], want: /^handle call panicked: / },
  { method: "TsIpcApi.XorData", args: [null, blob([1])], want: /^handle call panicked: / },
  // not a blob object: an extra key, a wrong tag, or text that is not standard Base64
  { method: "TsIpcApi.XorData", args: [obj({ d: "qg==", t: "blob", x: 1 }), blob([1])], want: /^handle call panicked: / },
  { method: "TsIpcApi.XorData", args: [obj({ d: "qg==", t: "blo" }), blob([1])], want: /^handle call panicked: / },
  { method: "TsIpcApi.XorData", args: [obj({ d: "q g=", t: "blob" }), blob([1])], want: /^handle call panicked: / },
  { method: "TsIpcApi.XorData", args: [obj({ d: "q-==", t: "blob" }), blob([1])], want: /^handle call panicked: / },
  { method: "Probe.Echo", args: [blob([1, 2])], want: ok(Buffer.from([1, 2]), true) },
  { method: "Probe.Echo", args: [[blob([1])]], want: ok([blob([1])], false) }, // only top-level blobs convert
  { method: "Probe.Nothing", args: null, want: ok() },
  { method: "Probe.Nothing", args: [], want: ok() },
  { method: "Probe.Twice", args: [21], want: ok(42) },
  { method: "Probe.Rejects", args: null, want: fail("handle call panicked: boom") },
  { method: "Probe.ThrowsText", args: null, want: fail("handle call panicked: plain text") },
  { method: "Probe.BadReturn", args: null, want: /^handle call panicked: handler returned neither/ },
  { method: "Probe.Partial", args: null, want: fail("partial", [1, "x"]) },
  { method: "Probe.EmptyError", args: null, want: ok(1) },
  { method: "Probe.NoValues", args: null, want: ok() },
];

for (const c of cases) {
  test(`dispatch: ${c.method}(${JSON.stringify(c.args)})`, async () => {
    const got = await executeCall(registry, c.method, c.args);
    if (c.want instanceof RegExp) {
      assert.equal(got.result, null);
      assert.match(got.error, c.want);
    } else {
      // "no results" is an absent list on the wire, never []
      const want = c.want.result !== null && c.want.result.length === 0 ? { ...c.want, result: null } : c.want;
      assert.deepStrictEqual(got, want);
    }
  });
}

test("dispatch: Div never answers negative zero", async () => {
  const got = await executeCall(registry, "TsIpcApi.Div", [-1, 5]);
  assert.ok(Object.is(got.result![0], 0));
});

test("registry: a later endpoint of the same name replaces the earlier one", async () => {
  const r = new EndpointRegistry()
    .publish({ A: () => ["first"], B: () => [] }, "Same")
    .publish({ A: () => ["second"] }, "Same");
  assert.deepStrictEqual(await executeCall(r, "Same.A", null), ok("second"));
  assert.equal((await executeCall(r, "Same.B", null)).error, "find method: method not found: B");
});

test("registry: publishing after a lookup replaces what the lookup found", async () => {
  const r = new EndpointRegistry().publish({ A: () => ["first"] }, "Same");
  assert.deepStrictEqual(await executeCall(r, "Same.A", null), ok("first"));
  r.publish({ B: () => ["b"] }, "Same");
  assert.equal((await executeCall(r, "Same.A", null)).error, "find method: method not found: A");
  assert.deepStrictEqual(await executeCall(r, "Same.B", null), ok("b"));
});

test("registry: a plain object needs an explicit name", () => {
  assert.throws(() => new EndpointRegistry().publish({ A: () => [] }), TypeError);
});

test("registry: findMethod answers a miss with its reason instead of throwing", () => {
  const found = registry.findMethod("TsIpcApi.Div");
  assert.ok(found.ok);
  assert.equal(found.method.name, "Div");
  assert.equal(found.method.params, 2);
  assert.deepEqual(registry.findMethod("TsIpcApi.Div"), found); // a cached hit answers the same
  assert.deepEqual(registry.findMethod("TsIpcApi.Nope"), { ok: false, error: "method not found: Nope" });
  assert.deepEqual(registry.findMethod("Nope.Div"), { ok: false, error: "endpoint not found: Nope" });
  assert.deepEqual(registry.findMethod("a.b.c"), { ok: false, error: "invalid method: a.b.c" });
});
