// Lines written down by the parent's own codec: whatever it accepts we must accept and write
// back identically, and whatever it refuses we must refuse.

import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { decodeMessage } from "../decode";
import { encodeMessage } from "../encode";

const kFixture = join(__dirname, "..", "..", "..", "tests", "fixtures", "wire_lines.json");

interface Entry {
  name: string;
  line: string;
  ok: boolean;
  canonical?: string;
  portable: boolean;
}

// The fixture is part of the tree: its absence is a failure, not a reason to skip.
test("wire fixture: is present", () => assert.ok(existsSync(kFixture), `cannot read ${kFixture}`));
if (existsSync(kFixture)) {
  const entries = JSON.parse(readFileSync(kFixture, "utf8")) as Entry[];
  test("wire fixture: has entries", () => assert.ok(entries.length > 0));
  // Entries not marked portable hold cases some JSON libraries read differently (case-folded
  // keys, null at the top level, lone surrogates); this decoder follows the parent's rules for
  // those too, so they are checked as well.
  for (const e of entries) {
    test(`wire fixture: ${e.name}${e.portable ? "" : " (not portable)"}`, () => {
      const line = Buffer.from(e.line, "utf8");
      if (e.ok) assert.equal(encodeMessage(decodeMessage(line)), e.canonical);
      else assert.throws(() => decodeMessage(line));
    });
  }
}
