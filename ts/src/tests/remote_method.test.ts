// Typed calls over a Connection on the in-memory pair: what goes out for the declared arguments,
// how each result type converts the answer, and what an answer that does not fit turns into.

import assert from "node:assert/strict";
import { test, type TestContext } from "node:test";
import { Connection } from "../connection";
import { EndpointRegistry } from "../endpoints";
import { RemoteError } from "../errors";
import {
  defineMethod,
  kBooleanResult,
  kBytesResult,
  kIntegerResult,
  kNoResult,
  kNumberResult,
  kTextResult,
  kValueResult,
  type ResultType,
} from "../remote_method";
import { connectionError, memoryPair, obj, RawPeer } from "./helpers";

function wired(t: TestContext): { conn: Connection; peer: RawPeer } {
  const { ours, theirs } = memoryPair();
  const conn = new Connection(ours, new EndpointRegistry());
  t.after(() => conn.close());
  return { conn, peer: new RawPeer(theirs) };
}

const response = (id: number, result: string, error = ""): string =>
  `{"type":2,"id":${id},"method":"","args":null,"result":${result},"error":${JSON.stringify(error)}}`;

const Div = defineMethod<[number, number], number>("ParentIpcApi.Div", kIntegerResult);
const XorData = defineMethod<[Buffer, Buffer], Buffer>("ParentIpcApi.XorData", kBytesResult);
const Ping = defineMethod<[], string>("ParentIpcApi.Ping", kTextResult);

test("typed call: arguments go out in order, byte strings as blob objects, none as null", async (t) => {
  const { conn, peer } = wired(t);
  const div = Div.call(conn, 12, 3);
  const xor = XorData.call(conn, Buffer.alloc(10, 0xaa), Buffer.alloc(10, 0xf0));
  const ping = Ping.call(conn);
  assert.deepEqual(
    [await peer.nextLine(), await peer.nextLine(), await peer.nextLine()],
    [
      '{"type":1,"id":0,"method":"ParentIpcApi.Div","args":[12,3],"result":null,"error":""}',
      '{"type":1,"id":1,"method":"ParentIpcApi.XorData","args":[{"d":"qqqqqqqqqqqqqg==","t":"blob"},{"d":"8PDw8PDw8PDw8A==","t":"blob"}],"result":null,"error":""}',
      '{"type":1,"id":2,"method":"ParentIpcApi.Ping","args":null,"result":null,"error":""}',
    ],
  );
  peer.send(response(0, "[4]"));
  peer.send(response(1, '["WlpaWlpaWlpaWg=="]'));
  peer.send(response(2, '["pong"]'));
  assert.equal(await div, 4);
  assert.deepEqual(await xor, Buffer.alloc(10, 0x5a));
  assert.equal(await ping, "pong");
});

const kAnyResult: ResultType<unknown> = kValueResult;

const conversions: Array<{ name: string; type: ResultType<unknown>; result: string; want: unknown } | { name: string; type: ResultType<unknown>; result: string; error: string }> = [
  { name: "a number as it is", type: kNumberResult, result: "[2.5]", want: 2.5 },
  { name: "an integer truncated toward zero", type: kIntegerResult, result: "[2.9]", want: 2 },
  { name: "a negative integer truncated toward zero", type: kIntegerResult, result: "[-2.9]", want: -2 },
  { name: "an integer never negative zero", type: kIntegerResult, result: "[-0.5]", want: 0 },
  { name: "a text", type: kTextResult, result: '["x",1]', want: "x" },
  { name: "a boolean", type: kBooleanResult, result: "[false]", want: false },
  { name: "bytes from Base64", type: kBytesResult, result: '["AAEC/w=="]', want: Buffer.from([0, 1, 2, 255]) },
  { name: "bytes with CR and LF skipped", type: kBytesResult, result: '["qg\\r\\n=="]', want: Buffer.from([0xaa]) },
  { name: "bytes from nothing but a line break", type: kBytesResult, result: '["\\r\\n"]', want: Buffer.alloc(0) },
  { name: "bytes from an empty text", type: kBytesResult, result: '[""]', want: Buffer.alloc(0) },
  { name: "any value, null included", type: kAnyResult, result: "[null]", want: null },
  { name: "any value, an object", type: kAnyResult, result: '[{"a":[1]}]', want: obj({ a: [1] }) },
  { name: "no result from none", type: kNoResult, result: "null", want: undefined },
  { name: "no result, values ignored", type: kNoResult, result: "[1]", want: undefined },
  { name: "a number from a text", type: kNumberResult, result: '["5"]', error: "expected a number as the first result, got a text" },
  { name: "an integer from null", type: kIntegerResult, result: "[null]", error: "expected a number as the first result, got null" },
  { name: "a text from no results", type: kTextResult, result: "null", error: "expected a text as the first result, got no results" },
  { name: "a boolean from an empty list", type: kBooleanResult, result: "[]", error: "expected a boolean as the first result, got no results" },
  { name: "any value from no results", type: kAnyResult, result: "[]", error: "expected a value as the first result, got no results" },
  { name: "bytes from a list", type: kBytesResult, result: "[[1]]", error: "expected a Base64 text as the first result, got a list" },
  { name: "bytes from a number", type: kBytesResult, result: "[1]", error: "expected a Base64 text as the first result, got a number" },
  { name: "bytes from text with a space", type: kBytesResult, result: '["qg =="]', error: "error decoding blob: invalid Base64 text at offset 2" },
  { name: "bytes without padding", type: kBytesResult, result: '["qg"]', error: "error decoding blob: invalid Base64 text at offset 2" },
  { name: "bytes with text after the padding", type: kBytesResult, result: '["qg==qg=="]', error: "error decoding blob: invalid Base64 text at offset 4" },
  { name: "bytes with too much padding", type: kBytesResult, result: '["qqq=="]', error: "error decoding blob: invalid Base64 text at offset 4" },
  { name: "bytes in the URL-safe alphabet", type: kBytesResult, result: '["-_8="]', error: "error decoding blob: invalid Base64 text at offset 0" },
  { name: "bytes with the offset counting a skipped LF", type: kBytesResult, result: '["qg\\n==!"]', error: "error decoding blob: invalid Base64 text at offset 5" },
];

for (const c of conversions) {
  test(`typed call: ${c.name}`, async (t) => {
    const { conn, peer } = wired(t);
    const method = defineMethod<[], unknown>("P.M", c.type);
    const call = method.call(conn);
    await peer.nextLine();
    peer.send(response(0, c.result));
    if ("want" in c) assert.deepStrictEqual(await call, c.want);
    else await assert.rejects(call, connectionError("protocol", `call to P.M: ${c.error}`));
  });
}

test("typed call: an error answer is the RemoteError itself, its values unseen", async (t) => {
  const { conn, peer } = wired(t);
  const call = Div.call(conn, 7, 0);
  await peer.nextLine();
  peer.send(response(0, '["not a number"]', "zero division"));
  await assert.rejects(call, (e: unknown) => e instanceof RemoteError && e.message === "remote error: zero division");
});

test("typed call: callWith passes the call's options", async (t) => {
  const { conn, peer } = wired(t);
  const call = Div.callWith(conn, { timeoutMs: 0 }, 1, 2);
  assert.equal(await peer.nextLine(), '{"type":1,"id":0,"method":"ParentIpcApi.Div","args":[1,2],"result":null,"error":""}');
  await assert.rejects(call, connectionError("timeout", "context deadline exceeded"));
});

// Never run: it compiles only while the declarations keep their types (each expected error must
// occur, or tsc fails the build).
export function typeChecks(conn: Connection): void {
  // @ts-expect-error a text where a number is declared
  void Div.call(conn, "12", 3);
  // @ts-expect-error one argument short
  void Div.call(conn, 12);
  // @ts-expect-error one argument too many
  void Ping.call(conn, 1);
  const quotient: Promise<number> = Div.call(conn, 1, 2);
  // @ts-expect-error the result is a number, not bytes
  const bytes: Promise<Buffer> = Div.call(conn, 1, 2);
  // @ts-expect-error a result type that does not give the declared result
  defineMethod<[number], Buffer>("P.M", kNumberResult);
  // @ts-expect-error arguments are values that can be sent
  defineMethod<[() => void], number>("P.M", kNumberResult);
  void [quotient, bytes];
}
