// UTF-8 to text with the peer's replacement rule: every byte that is not part of a valid
// sequence becomes its own U+FFFD. Node's decoder replaces a whole broken sequence with a single
// U+FFFD instead, so it is used only once the bytes are known to be valid.

import { isUtf8 } from "node:buffer";

const kReplacement = 0xfffd;

export function decodeUtf8(bytes: Buffer): string {
  if (isUtf8(bytes)) return bytes.toString("utf8");
  return decodeUtf8Replacing(bytes);
}

function decodeUtf8Replacing(b: Buffer): string {
  const out: string[] = [];
  let units: number[] = [];
  const n = b.length;
  let i = 0;
  while (i < n) {
    const c0 = b[i]!;
    let cp = kReplacement;
    let size = 1;
    if (c0 < 0x80) {
      cp = c0;
    } else if (c0 >= 0xc2 && c0 <= 0xdf) {
      if (i + 1 < n && isCont(b[i + 1]!)) {
        cp = ((c0 & 0x1f) << 6) | (b[i + 1]! & 0x3f);
        size = 2;
      }
    } else if (c0 >= 0xe0 && c0 <= 0xef) {
      // E0 excludes overlong forms, ED excludes the surrogate range.
      const lo = c0 === 0xe0 ? 0xa0 : 0x80;
      const hi = c0 === 0xed ? 0x9f : 0xbf;
      if (i + 2 < n && inRange(b[i + 1]!, lo, hi) && isCont(b[i + 2]!)) {
        cp = ((c0 & 0x0f) << 12) | ((b[i + 1]! & 0x3f) << 6) | (b[i + 2]! & 0x3f);
        size = 3;
      }
    } else if (c0 >= 0xf0 && c0 <= 0xf4) {
      const lo = c0 === 0xf0 ? 0x90 : 0x80;
      const hi = c0 === 0xf4 ? 0x8f : 0xbf;
      if (i + 3 < n && inRange(b[i + 1]!, lo, hi) && isCont(b[i + 2]!) && isCont(b[i + 3]!)) {
        cp =
          ((c0 & 0x07) << 18) | ((b[i + 1]! & 0x3f) << 12) | ((b[i + 2]! & 0x3f) << 6) | (b[i + 3]! & 0x3f);
        size = 4;
      }
    }
    i += size;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push(0xd800 | (cp >> 10), 0xdc00 | (cp & 0x3ff));
    } else {
      units.push(cp);
    }
    if (units.length >= 8192) {
      out.push(String.fromCharCode(...units));
      units = [];
    }
  }
  out.push(String.fromCharCode(...units));
  return out.join("");
}

function isCont(c: number): boolean {
  return (c & 0xc0) === 0x80;
}

function inRange(c: number, lo: number, hi: number): boolean {
  return c >= lo && c <= hi;
}
