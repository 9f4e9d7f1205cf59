import assert from "node:assert/strict";
import { test } from "node:test";
import { executeCall, type CallOutcome } from "../dispatch";
import { EndpointRegistry } from "../endpoints";
import type { Value } from "../message";
import { TsIpcApi } from "../ts_ipc_api";

class Zeta {
  Two(_a: Value, _b: Value): void {}
  None(): void {}
  lower(): void {}
}
class Alpha {
  Three(_a: Value, _b: Value, _c: Value): void {}
}

const entry = (endpoint: string, method: string, params: number): Value => ({
  endpoint,
  method,
  params: new Array<Value>(params).fill("any"),
});

test("describe: every published method, sorted by endpoint then method, with its parameter count", async () => {
  const registry = new EndpointRegistry().publish(new Zeta()).publish(new TsIpcApi()).publish(new Alpha());
  const got = await executeCall(registry, "_ipc.Describe", null);
  assert.deepEqual(got, {
    result: [
      [
        entry("Alpha", "Three", 3),
        entry("TsIpcApi", "Div", 2),
        entry("TsIpcApi", "XorData", 2),
        entry("Zeta", "None", 0),
        entry("Zeta", "Two", 2),
      ],
    ],
    error: "",
  } satisfies CallOutcome);
});

test("describe: an empty registry describes no methods, and [] counts as no arguments", async () => {
  assert.deepEqual(await executeCall(new EndpointRegistry(), "_ipc.Describe", []), { result: [[]], error: "" });
});

test("describe: the reserved endpoint follows the lookup rules of any other", async () => {
  const registry = new EndpointRegistry().publish(new TsIpcApi());
  const cases: Array<{ method: string; args: Value[] | null; error: string }> = [
    { method: "_ipc.Describe", args: [1], error: "args count mismatch: expected 0, got 1" },
    { method: "_ipc.describe", args: null, error: "find method: endpoint not found: _ipc" },
    { method: "_ipc.Other", args: null, error: "find method: endpoint not found: _ipc" },
    { method: "_ipc.Describe.X", args: null, error: "find method: invalid method: _ipc.Describe.X" },
  ];
  for (const c of cases) {
    assert.deepEqual(await executeCall(registry, c.method, c.args), { result: null, error: c.error }, c.method);
  }
});

test("describe: read at each call, so endpoints published after a first call are in the next", async () => {
  const registry = new EndpointRegistry().publish(new Alpha());
  assert.deepEqual((await executeCall(registry, "_ipc.Describe", null)).result, [[entry("Alpha", "Three", 3)]]);
  registry.publish(new Zeta());
  assert.deepEqual((await executeCall(registry, "_ipc.Describe", null)).result, [
    [entry("Alpha", "Three", 3), entry("Zeta", "None", 0), entry("Zeta", "Two", 2)],
  ]);
});

test("describe: an endpoint published as _ipc takes the reserved one's place", async () => {
  class Own {
    Describe(): Value[] {
      return ["mine"];
    }
  }
  const registry = new EndpointRegistry().publish(new Own(), "_ipc");
  assert.deepEqual(await executeCall(registry, "_ipc.Describe", null), { result: ["mine"], error: "" });
});
