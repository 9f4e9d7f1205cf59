import assert from "node:assert/strict";
import { test } from "node:test";
import { serializeArg } from "../blob";
import { DecodeError, decodeMessage } from "../decode";
import { EncodeError, encodeMessage, encodeMessagePieces } from "../encode";
import { emptyMessage, type Message, type Value } from "../message";
import { obj } from "./helpers";

function msg(fields: Partial<Message>): Message {
  return { ...emptyMessage(), ...fields };
}

const decodeCases: Array<{ name: string; line: string | Buffer; want: Message }> = [
  {
    name: "a call",
    line: '{"type":1,"id":0,"method":"TsIpcApi.Div","args":[10,2],"result":null,"error":""}',
    want: msg({ type: 1n, id: 0n, method: "TsIpcApi.Div", args: [10, 2] }),
  },
  { name: "null is a message of type 0", line: "null", want: msg({}) },
  { name: "keys match case-insensitively", line: '{"Type":2,"Id":4,"Error":"x"}', want: msg({ type: 2n, id: 4n, error: "x" }) },
  { name: "long s folds to s", line: '{"ARG\u017f":[1],"RESULT":[]}', want: msg({ args: [1], result: [] }) },
  { name: "repeated keys apply in turn", line: '{"type":1,"Type":2,"TYPE":3}', want: msg({ type: 3n }) },
  { name: "null keeps a number field", line: '{"type":1,"type":null}', want: msg({ type: 1n }) },
  { name: "null keeps a text field", line: '{"method":"a","method":null,"error":null}', want: msg({ method: "a" }) },
  { name: "null makes a list absent", line: '{"args":[1],"args":null}', want: msg({ args: null }) },
  { name: "whitespace around and inside", line: ' \t{ "id" : 5 ,\r"args":[ 1 , 2 ] }\r ', want: msg({ id: 5n, args: [1, 2] }) },
  {
    name: "unknown keys need only valid JSON",
    line: '{"extra":{"a":[1e400,true,"\\u0041"]},"id":1,"x":null}',
    want: msg({ id: 1n }),
  },
  {
    name: "64-bit ids at both ends",
    line: '{"id":9223372036854775807,"type":-9223372036854775808}',
    want: msg({ id: 9223372036854775807n, type: -9223372036854775808n }),
  },
  {
    name: "values: numbers, text, nesting, repeated object keys",
    line: '{"args":[1e-400,-0,1.5,12345678901234567890,true,null,"a\u00e9\ud83d\ude00",{"b":1,"a":[null,false],"b":2},[],{}]}',
    want: msg({
      args: [0, -0, 1.5, 12345678901234567000, true, null, "a\u00e9\u{1f600}", obj({ b: 2, a: [null, false] }), [], obj({})],
    }),
  },
  {
    name: "string escapes and surrogates",
    line: '{"args":["\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\u00e9","\\ud83d\\ude00","\\ud800x","\\udc00","\\ud800\\u0041","\\ud800\\ud83d\\ude00"]}',
    want: msg({ args: ['"\\/\b\f\n\r\tA\u00e9', "\u{1f600}", "\ufffdx", "\ufffd", "\ufffdA", "\ufffd\u{1f600}"] }),
  },
  {
    name: "each invalid UTF-8 byte becomes one U+FFFD",
    line: Buffer.concat([
      Buffer.from('{"method":"'),
      Buffer.from([0xff, 0x61, 0xe2, 0x82, 0x62, 0xed, 0xa0, 0x80, 0xc0, 0x80, 0xf0, 0x9f, 0x98, 0x80, 0xe2, 0x82, 0xac]),
      Buffer.from('"}'),
    ]),
    want: msg({ method: "\ufffda\ufffd\ufffdb\ufffd\ufffd\ufffd\ufffd\ufffd\u{1f600}\u20ac" }),
  },
  {
    name: "a long plain string takes the fast path",
    line: `{"args":["${"QUJD".repeat(1000)}"]}`,
    want: msg({ args: ["QUJD".repeat(1000)] }),
  },
  {
    name: "a long string with escapes and non-ASCII",
    line: `{"args":["${"ab\\n\u00e9".repeat(300)}"]}`,
    want: msg({ args: ["ab\n\u00e9".repeat(300)] }),
  },
];

for (const c of decodeCases) {
  test(`decode: ${c.name}`, () => {
    assert.deepStrictEqual(decodeMessage(Buffer.isBuffer(c.line) ? c.line : Buffer.from(c.line)), c.want);
  });
}

test("decode: -0 stays negative zero, 1e-400 becomes 0", () => {
  const args = decodeMessage(Buffer.from('{"args":[-0,1e-400]}')).args!;
  assert.ok(Object.is(args[0], -0));
  assert.ok(Object.is(args[1], 0));
});

const nested = (depth: number): string => "[".repeat(depth) + "]".repeat(depth);

const decodeFailures: Array<[string, string]> = [
  ["empty line", ""],
  ["whitespace only", " \t "],
  ["type with a fraction", '{"type":1.0}'],
  ["type with an exponent", '{"type":1e2}'],
  ["type as text", '{"type":"1"}'],
  ["id beyond 64 bits", '{"id":9223372036854775808}'],
  ["id below 64 bits", '{"id":-9223372036854775809}'],
  ["args beyond the double range", '{"args":[1e400]}'],
  ["result beyond the double range", '{"result":[[-1e400]]}'],
  ["args as an object", '{"args":{}}'],
  ["method as a number", '{"method":1}'],
  ["error as a boolean", '{"error":true}'],
  ["top-level array", "[]"],
  ["top-level number", "1"],
  ["top-level text", '"x"'],
  ["text after the value", '{"type":1}x'],
  ["trailing comma in object", '{"type":1,}'],
  ["trailing comma in array", '{"args":[1,]}'],
  ["raw control character in text", '{"args":["a\u0001"]}'],
  ["unknown escape", '{"args":["\\q"]}'],
  ["short \\u escape", '{"args":["\\u12"]}'],
  ["unterminated text", '{"args":["abc'],
  ["unterminated object", '{"args":[1]'],
  ["leading zero", '{"args":[01]}'],
  ["lone minus", '{"args":[-]}'],
  ["missing fraction digits", '{"args":[1.]}'],
  ["broken literal", "nul"],
  ["missing colon", '{"type" 1}'],
  ["nesting deeper than 10000 (message counts as the first level)", `{"args":${nested(10000)}}`],
  ["deep nesting under an unknown key too", `{"x":${nested(10000)}}`],
];

for (const [name, line] of decodeFailures) {
  test(`decode fails: ${name}`, () => {
    assert.throws(() => decodeMessage(Buffer.from(line)), DecodeError);
  });
}

// Long strings are scanned a block of words at a time, so a control byte must be caught at any
// offset: before the first aligned word, inside a block, in the words after the last block, in
// the last bytes. The exact error text and position come from the byte loop either way.
test("decode: a control byte anywhere in a long string fails with its position", () => {
  const prefix = '{"args":["';
  const body = "QUJD".repeat(300) + "xyz"; // 1203 bytes: head, blocks, trailing words, trailing bytes
  for (const at of [0, 1, 2, 3, 40, 517, 1100, 1196, 1199, 1200, 1202]) {
    for (const c of [0x00, 0x01, 0x0a, 0x1f]) {
      const line = Buffer.from(`${prefix}${body}"]}`, "latin1");
      line[prefix.length + at] = c;
      assert.throws(
        () => decodeMessage(line),
        {
          name: "DecodeError",
          message: `invalid character 0x${c.toString(16).padStart(2, "0")} in string literal (offset ${prefix.length + at})`,
        },
        `byte 0x${c.toString(16)} at ${at}`,
      );
    }
    for (const c of [0x20, 0x7f]) {
      const text = body.slice(0, at) + String.fromCharCode(c) + body.slice(at + 1);
      assert.deepStrictEqual(decodeMessage(Buffer.from(`${prefix}${text}"]}`, "latin1")).args, [text]);
    }
  }
});

test("decode: nesting of exactly 10000 levels passes and re-encodes", () => {
  const line = `{"type":0,"id":0,"method":"","args":${nested(9999)},"result":null,"error":""}`;
  assert.equal(encodeMessage(decodeMessage(Buffer.from(line))), line);
});

// A bad token is quoted whole up to 40 characters and cut to its first 40 beyond that, with its
// length, so that a line holding a number of millions of digits still fails with a short message
// that tells what was wrong and where.
const digits = (first: string, n: number): string => first + "0".repeat(n - first.length);
const kHuge = 10_000_000;
const quotedFailures: Array<{ name: string; prefix: string; token: string; suffix: string; want: (quoted: string) => string }> = [
  {
    name: "an id of ten million digits",
    prefix: '{"id":',
    token: digits("9", kHuge),
    suffix: "}",
    want: (q) => `field "id": number ${q} overflows a 64-bit integer`,
  },
  {
    name: "a negative type of ten million digits",
    prefix: '{"method":"x","type":',
    token: "-" + digits("1", kHuge),
    suffix: "}",
    want: (q) => `field "type": number ${q} overflows a 64-bit integer`,
  },
  {
    name: "an id with a fraction of ten million digits",
    prefix: '{"id":',
    token: digits("1.", kHuge),
    suffix: "}",
    want: (q) => `field "id" must be an integer, found number ${q}`,
  },
  {
    name: "an argument of ten million digits",
    prefix: '{"args":[1,',
    token: digits("2", kHuge),
    suffix: "]}",
    want: (q) => `number ${q} is out of the double range`,
  },
  {
    name: "a result of ten million digits with an exponent",
    prefix: '{"result":[[',
    token: digits("-3", kHuge) + "e5",
    suffix: "]]}",
    want: (q) => `number ${q} is out of the double range`,
  },
  { name: "an id of 40 digits", prefix: '{"id":', token: digits("4", 40), suffix: "}", want: (q) => `field "id": number ${q} overflows a 64-bit integer` },
  { name: "an id of 41 digits", prefix: '{"id":', token: digits("5", 41), suffix: "}", want: (q) => `field "id": number ${q} overflows a 64-bit integer` },
];

for (const c of quotedFailures) {
  test(`decode fails with a short message: ${c.name}`, () => {
    const quoted = c.token.length <= 40 ? c.token : `${c.token.slice(0, 40)}... (${c.token.length} characters)`;
    const offset = c.prefix.length + c.token.length; // the reader stands right after the token
    assert.throws(() => decodeMessage(Buffer.from(c.prefix + c.token + c.suffix)), (e: unknown) => {
      assert.ok(e instanceof DecodeError);
      assert.equal(e.message, `${c.want(quoted)} (offset ${offset})`);
      return true;
    });
  });
}

test("decode fails with a short message: a control byte after ten million characters of text", () => {
  const prefix = '{"args":["';
  assert.throws(() => decodeMessage(Buffer.from(`${prefix}${"a".repeat(kHuge)}\u0001"]}`)), {
    name: "DecodeError",
    message: `invalid character 0x01 in string literal (offset ${prefix.length + kHuge})`,
  });
});

const call = (args: Value[] | null): Message => msg({ type: 1n, id: 0n, method: "TsIpcApi.Div", args });
const argsOf = (line: string): string => line.slice(line.indexOf('"args":') + 7, line.indexOf(',"result":'));

const encodeCases: Array<{ name: string; msg: Message; want: string }> = [
  {
    name: "a call",
    msg: call([10, 2]),
    want: '{"type":1,"id":0,"method":"TsIpcApi.Div","args":[10,2],"result":null,"error":""}',
  },
  {
    name: "a call without arguments",
    msg: call(null),
    want: '{"type":1,"id":0,"method":"TsIpcApi.Div","args":null,"result":null,"error":""}',
  },
  {
    name: "a response",
    msg: msg({ type: 2n, id: 9223372036854775807n, result: [0], error: "zero division" }),
    want: '{"type":2,"id":9223372036854775807,"method":"","args":null,"result":[0],"error":"zero division"}',
  },
];

for (const c of encodeCases) {
  test(`encode: ${c.name}`, () => assert.equal(encodeMessage(c.msg), c.want));
}

const valueCases: Array<{ name: string; args: Value[]; want: string }> = [
  {
    name: "numbers in shortest form, exponent outside [1e-6, 1e21)",
    args: [0, -0, 5, 1.5, 1e21, 1e-7, 1e-6, 123456789012345680000, -1e-7, 5e-324, 1.7976931348623157e308],
    want: "[0,-0,5,1.5,1e+21,1e-7,0.000001,123456789012345680000,-1e-7,5e-324,1.7976931348623157e+308]",
  },
  { name: "64-bit integers", args: [9007199254740993n, -9223372036854775808n], want: "[9007199254740993,-9223372036854775808]" },
  { name: "HTML characters", args: ["<a&b>"], want: '["\\u003ca\\u0026b\\u003e"]' },
  { name: "line separators", args: ["\u2028\u2029"], want: '["\\u2028\\u2029"]' },
  {
    name: "control characters, quote and backslash; DEL and non-ASCII unchanged",
    args: ['\n\r\t\b\f\u0001\u001f"\\\u007f\u00e9\u{1f600}'],
    want: '["\\n\\r\\t\\b\\f\\u0001\\u001f\\"\\\\\u007f\u00e9\u{1f600}"]',
  },
  { name: "lone surrogates become \\ufffd", args: ["a\ud800b\udc00", "\\ud800"], want: '["a\\ufffdb\\ufffd","\\\\ud800"]' },
  {
    name: "object keys in UTF-8 byte order",
    args: [{ b: 1, a: 2, "\ue000": 3, "\u{10000}": 4, A: 5, "": 6 }],
    want: '[{"":6,"A":5,"a":2,"b":1,"\ue000":3,"\u{10000}":4}]',
  },
  { name: "bytes nested or as results are Base64 text", args: [[Buffer.from("hi")], Buffer.alloc(0)], want: '[["aGk="],""]' },
  { name: "empty containers", args: [[], {}, [[]]], want: "[[],{},[[]]]" },
];

for (const c of valueCases) {
  test(`encode values: ${c.name}`, () => assert.equal(argsOf(encodeMessage(call(c.args))), c.want));
}

test("encode: top-level byte arguments become blob objects", () => {
  const args = [Buffer.from([0xaa, 0xbb]), Buffer.alloc(0), new Uint8Array([1]), "text"].map(serializeArg);
  assert.deepEqual(args[0], { d: "qrs=", t: "blob" });
  assert.equal(argsOf(encodeMessage(call(args))), '[{"d":"qrs=","t":"blob"},{"d":"","t":"blob"},{"d":"AQ==","t":"blob"},"text"]');
});

test("encode: big byte strings stay pieces of their own, as bytes", () => {
  const data = Buffer.alloc(1 << 20, 0x5a);
  const b64 = data.toString("base64");
  const result = encodeMessagePieces(msg({ type: 2n, id: 3n, result: [data] }));
  assert.ok(result.includes(data));
  assert.equal(encodeMessage(msg({ type: 2n, id: 3n, result: [data] })), `{"type":2,"id":3,"method":"","args":null,"result":["${b64}"],"error":""}`);
  const blob = serializeArg(data);
  const call = msg({ type: 1n, method: "A.B", args: [blob] });
  assert.ok(encodeMessagePieces(call).includes(data));
  assert.equal(argsOf(encodeMessage(call)), `[{"d":"${b64}","t":"blob"}]`);
  assert.deepEqual(blob, { d: b64, t: "blob" });
});

const cyclic: Value[] = [];
(cyclic as unknown as unknown[]).push(cyclic);

const encodeFailures: Array<[string, unknown]> = [
  ["NaN", NaN],
  ["infinity", -Infinity],
  ["undefined", undefined],
  ["a Map", new Map()],
  ["an integer beyond 64 bits", 1n << 63n],
  ["a cyclic array", cyclic],
  ["nesting deeper than 10000", JSON.parse(nested(9999))],
];

for (const [name, value] of encodeFailures) {
  test(`encode fails: ${name}`, () => {
    assert.throws(() => encodeMessage(call([value as Value])), EncodeError);
  });
}
