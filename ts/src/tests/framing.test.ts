import assert from "node:assert/strict";
import { test } from "node:test";
import { LineSplitter, LineTooLongError } from "../framing";

interface Case {
  name: string;
  chunks: string[];
  lines: string[];
  /** What the end of the stream yields; the text "error" when a push fails. */
  last: string | null;
  limit?: number;
}

const cases: Case[] = [
  { name: "lines split across chunks", chunks: ["ab", "c\nde", "f\n"], lines: ["abc", "def"], last: null },
  { name: "several lines in one chunk", chunks: ["a\nb\nc\n"], lines: ["a", "b", "c"], last: null },
  { name: "CR before LF is stripped, other CRs kept", chunks: ["a\r\n", "b\rc\r", "\n"], lines: ["a", "b\rc"], last: null },
  { name: "empty lines", chunks: ["\n\r\n"], lines: ["", ""], last: null },
  { name: "last line without LF", chunks: ["x\ny"], lines: ["x"], last: "y" },
  { name: "last line without LF loses its CR", chunks: ["x\n", "y\r"], lines: ["x"], last: "y" },
  { name: "a remainder of a single CR is an empty last line", chunks: ["\r"], lines: [], last: "" },
  { name: "nothing after the last LF forms no line", chunks: ["x\n", ""], lines: ["x"], last: null },
  // limit 8 bytes: at most 7 before the LF
  { name: "line at the limit", limit: 8, chunks: ["1234567\n"], lines: ["1234567"], last: null },
  { name: "CR counts toward the limit", limit: 8, chunks: ["123456\r\n"], lines: ["123456"], last: null },
  { name: "line one over the limit", limit: 8, chunks: ["12345678\n"], lines: [], last: "error" },
  { name: "CR pushing a line over the limit", limit: 8, chunks: ["1234567\r\n"], lines: [], last: "error" },
  { name: "over the limit across chunks", limit: 8, chunks: ["1234", "5678", "\n"], lines: [], last: "error" },
  { name: "lines before an over-long one are delivered", limit: 8, chunks: ["ok\n123456789\n"], lines: ["ok"], last: "error" },
  { name: "last line at the limit", limit: 8, chunks: ["1234567"], lines: [], last: "1234567" },
  { name: "last line over the limit", limit: 8, chunks: ["12345678"], lines: [], last: "error" },
];

for (const c of cases) {
  test(`framing: ${c.name}`, () => {
    const splitter = new LineSplitter(c.limit);
    const got: string[] = [];
    let failed = false;
    try {
      for (const chunk of c.chunks) splitter.push(Buffer.from(chunk), (line) => got.push(line.toString()));
    } catch (e) {
      assert.ok(e instanceof LineTooLongError);
      failed = true;
    }
    assert.deepEqual(got, c.lines);
    if (c.last === "error") {
      assert.ok(failed, "expected the too-long error");
      assert.throws(() => splitter.push(Buffer.from("\n"), () => {}), LineTooLongError);
    } else {
      assert.ok(!failed);
      const last = splitter.finish();
      assert.equal(last === null ? null : last.toString(), c.last);
    }
  });
}

test("framing: a line of many chunks is reassembled byte for byte", () => {
  const payload = Buffer.alloc(300_000);
  for (let i = 0; i < payload.length; i++) payload[i] = (i * 7919) % 251 === 10 ? 11 : (i * 7919) % 251;
  const stream = Buffer.concat([payload, Buffer.from("\r\nnext\n")]);
  const splitter = new LineSplitter();
  const got: Buffer[] = [];
  // uneven chunk sizes, one of them ending right between the CR and the LF
  const cuts = [1, 4096, 65536, 299_999, 300_001, 300_002, stream.length];
  let from = 0;
  for (const to of cuts) {
    splitter.push(stream.subarray(from, to), (line) => got.push(Buffer.from(line)));
    from = to;
  }
  assert.equal(got.length, 2);
  assert.ok(got[0]!.equals(payload));
  assert.equal(got[1]!.toString(), "next");
});

test("framing: big lines in a row, each whole during its callback though memory is reused", () => {
  const splitter = new LineSplitter();
  const sizes = [3 << 19, 5 << 18, 2 << 20, 1 << 20];
  const seen: number[] = [];
  for (const [n, size] of sizes.entries()) {
    const line = Buffer.alloc(size, 0x41 + n);
    const stream = Buffer.concat([line, Buffer.from("\n")]);
    for (let at = 0; at < stream.length; at += 65536) {
      splitter.push(stream.subarray(at, at + 65536), (got) => {
        assert.ok(got.equals(line), `line ${n}`);
        seen.push(got.length);
      });
    }
  }
  assert.deepEqual(seen, sizes);
});
