// Reads one line into a Message.
//
// A hand-written parser rather than JSON.parse, because the peer's rules need what JSON.parse
// hides: the six keys match case-insensitively and repeat in order (null leaving a number or text
// field unchanged), "type" and "id" must be written as integers ("1.0" is refused) and may use
// the whole signed 64-bit range, nesting stops at 10000 levels, and bytes that are not valid
// UTF-8 become one U+FFFD each. It is iterative, so deep nesting cannot overflow the stack.

import { isAscii } from "node:buffer";
import { emptyMessage, kMaxNestingDepth, type Message, type Value } from "./message";
import { decodeUtf8 } from "./utf8";

export class DecodeError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "DecodeError";
  }
}

/** Decodes one line (without its LF). Throws `DecodeError`. */
export function decodeMessage(line: Buffer): Message {
  return new Parser(line).message();
}

const kInt64Min = -(1n << 63n);
const kInt64Max = (1n << 63n) - 1n;
/** Digits of the largest 64-bit magnitude, 2^63 = 9223372036854775808. */
const kInt64Digits = 19;
/** Error messages quote at most this many characters of the offending text. */
const kQuoteMax = 40;
/** Strings longer than this are checked with whole-buffer scans instead of a byte loop. */
const kLongString = 512;

type Field = "type" | "id" | "method" | "args" | "result" | "error";

interface Frame {
  /** The array being filled, or null for an object. */
  array: Value[] | null;
  object: Record<string, Value>;
  key: string;
}

class Parser {
  private pos = 0;

  constructor(private readonly buf: Buffer) {}

  message(): Message {
    const msg = emptyMessage();
    this.skipSpace();
    const c = this.peek();
    if (c === 0x6e /* n */) {
      this.literal("null");
    } else if (c === 0x7b /* { */) {
      this.messageObject(msg);
    } else {
      this.fail(c < 0 ? "unexpected end of JSON input" : `${this.describe(c)} looking for the message object`);
    }
    this.skipSpace();
    if (this.pos < this.buf.length) this.fail(`${this.describe(this.buf[this.pos]!)} after top-level value`);
    return msg;
  }

  private messageObject(msg: Message): void {
    this.pos++; // {
    this.skipSpace();
    if (this.peek() === 0x7d /* } */) {
      this.pos++;
      return;
    }
    for (;;) {
      this.skipSpace();
      if (this.peek() !== 0x22) this.fail(`${this.describeAt()} looking for beginning of object key string`);
      const field = this.messageKey();
      this.colon();
      this.skipSpace();
      const c = this.peek();
      if (field === null) {
        this.value(1, false); // unknown key: its value only has to be valid JSON
      } else if (c === 0x6e /* n */) {
        this.literal("null");
        if (field === "args") msg.args = null;
        else if (field === "result") msg.result = null;
      } else {
        // One assignment per field: a computed property store here costs more than the parsing.
        switch (field) {
          case "type":
            msg.type = this.integerField(field);
            break;
          case "id":
            msg.id = this.integerField(field);
            break;
          case "method":
            msg.method = this.stringField(field);
            break;
          case "error":
            msg.error = this.stringField(field);
            break;
          case "args":
            msg.args = this.listField(field);
            break;
          case "result":
            msg.result = this.listField(field);
            break;
        }
      }
      this.skipSpace();
      const d = this.peek();
      if (d === 0x2c /* , */) {
        this.pos++;
        continue;
      }
      if (d === 0x7d /* } */) {
        this.pos++;
        return;
      }
      this.fail(d < 0 ? "unexpected end of JSON input" : `${this.describe(d)} after object key:value pair`);
    }
  }

  /**
   * Reads a key of the message object and tells which field it names. Plain ASCII keys are
   * matched on their bytes, without making a string of them.
   */
  private messageKey(): Field | null {
    const buf = this.buf;
    const start = this.pos + 1;
    let i = start;
    for (;;) {
      const c = i < buf.length ? buf[i]! : -1;
      if (c === 0x22) break;
      if (c === 0x5c || c < 0x20 || c >= 0x80) return fieldOf(this.string()); // the general way
      i++;
    }
    this.pos = i + 1;
    switch (i - start) {
      case 2:
        return this.keyIs(start, "id") ? "id" : null;
      case 4:
        return this.keyIs(start, "type") ? "type" : this.keyIs(start, "args") ? "args" : null;
      case 5:
        return this.keyIs(start, "error") ? "error" : null;
      case 6:
        return this.keyIs(start, "method") ? "method" : this.keyIs(start, "result") ? "result" : null;
      default:
        return null;
    }
  }

  /** ASCII case-insensitive comparison with a lowercase name (c | 0x20 maps only A-Z onto a-z). */
  private keyIs(at: number, name: string): boolean {
    for (let k = 0; k < name.length; k++) {
      if ((this.buf[at + k]! | 0x20) !== name.charCodeAt(k)) return false;
    }
    return true;
  }

  private stringField(field: Field): string {
    if (this.peek() !== 0x22) this.fail(`field "${field}" must be a string, found ${this.kindAt()}`);
    return this.string();
  }

  private listField(field: Field): Value[] {
    if (this.peek() !== 0x5b) this.fail(`field "${field}" must be an array, found ${this.kindAt()}`);
    return this.value(1, true) as Value[];
  }

  private integerField(field: Field): bigint {
    const c = this.peek();
    if (c !== 0x2d && !(c >= 0x30 && c <= 0x39)) {
      this.fail(`field "${field}" must be an integer, found ${this.kindAt()}`);
    }
    const start = this.pos;
    const integral = this.numberToken();
    const end = this.pos;
    if (integral && end - start <= 15) return BigInt(smallInteger(this.buf, start, end));
    if (!integral) this.fail(`field "${field}" must be an integer, found number ${this.excerpt(start, end)}`);
    // The grammar allows no leading zeros, so more digits than 2^63 has can only overflow; that
    // is decided without BigInt, which takes seconds over a text of millions of digits.
    const digits = end - start - (this.buf[start] === 0x2d ? 1 : 0);
    const v = digits > kInt64Digits ? null : BigInt(this.buf.toString("latin1", start, end));
    if (v === null || v < kInt64Min || v > kInt64Max) {
      this.fail(`field "${field}": number ${this.excerpt(start, end)} overflows a 64-bit integer`);
    }
    return v;
  }

  /**
   * Parses one JSON value starting at the current byte. `depth` is the nesting depth of the
   * container that holds it. With `strict`, numbers beyond the double range are refused, as the
   * peer does for "args" and "result"; unknown keys only need valid JSON.
   */
  private value(depth: number, strict: boolean): Value {
    const stack: Frame[] = [];
    let v: Value;
    for (;;) {
      this.skipSpace();
      const c = this.peek();
      if (c === 0x5b /* [ */ || c === 0x7b /* { */) {
        if (depth + stack.length + 1 > kMaxNestingDepth) {
          this.fail(`exceeded max nesting depth of ${kMaxNestingDepth}`);
        }
        this.pos++;
        this.skipSpace();
        if (c === 0x5b) {
          if (this.peek() === 0x5d) {
            this.pos++;
            v = [];
          } else {
            stack.push({ array: [], object: kNoObject, key: "" });
            continue;
          }
        } else if (this.peek() === 0x7d) {
          this.pos++;
          v = Object.create(null) as Record<string, Value>;
        } else {
          const key = this.objectKey();
          stack.push({ array: null, object: Object.create(null) as Record<string, Value>, key });
          continue;
        }
      } else if (c === 0x22) {
        v = this.string();
      } else if (c === 0x2d || (c >= 0x30 && c <= 0x39)) {
        v = this.number(strict);
      } else if (c === 0x74 /* t */) {
        this.literal("true");
        v = true;
      } else if (c === 0x66 /* f */) {
        this.literal("false");
        v = false;
      } else if (c === 0x6e /* n */) {
        this.literal("null");
        v = null;
      } else {
        this.fail(c < 0 ? "unexpected end of JSON input" : `${this.describe(c)} looking for beginning of value`);
      }

      // Hand the finished value to the containers it completes.
      for (;;) {
        const top = stack[stack.length - 1];
        if (top === undefined) return v;
        this.skipSpace();
        const d = this.peek();
        if (top.array !== null) {
          top.array.push(v);
          if (d === 0x2c) {
            this.pos++;
            break;
          }
          if (d !== 0x5d) this.fail(d < 0 ? "unexpected end of JSON input" : `${this.describe(d)} after array element`);
          this.pos++;
          v = top.array;
        } else {
          top.object[top.key] = v; // a repeated key keeps its last value
          if (d === 0x2c) {
            this.pos++;
            this.skipSpace();
            top.key = this.objectKey();
            break;
          }
          if (d !== 0x7d) {
            this.fail(d < 0 ? "unexpected end of JSON input" : `${this.describe(d)} after object key:value pair`);
          }
          this.pos++;
          v = top.object;
        }
        stack.pop();
      }
    }
  }

  private objectKey(): string {
    if (this.peek() !== 0x22) this.fail(`${this.describeAt()} looking for beginning of object key string`);
    const key = this.string();
    this.colon();
    return key;
  }

  private colon(): void {
    this.skipSpace();
    if (this.peek() !== 0x3a) this.fail(`${this.describeAt()} after object key`);
    this.pos++;
  }

  /** Parses a string token at the opening quote. */
  private string(): string {
    const buf = this.buf;
    const start = this.pos + 1;
    if (buf[start] === 0x22) {
      this.pos = start + 1;
      return "";
    }
    // Long strings (Base64 blobs above all) are checked with native whole-range scans.
    const quote = buf.indexOf(0x22, start);
    if (quote < 0) this.fail("unexpected end of JSON input in string literal");
    if (quote - start > kLongString) {
      const body = buf.subarray(start, quote);
      if (body.indexOf(0x5c) < 0 && isAscii(body) && !hasControlByte(body)) {
        this.pos = quote + 1;
        return buf.toString("latin1", start, quote);
      }
    }
    let i = start;
    for (;;) {
      if (i >= buf.length) this.fail("unexpected end of JSON input in string literal");
      const c = buf[i]!;
      if (c === 0x22) {
        this.pos = i + 1;
        return buf.toString("latin1", start, i);
      }
      if (c === 0x5c || c < 0x20 || c >= 0x80) break;
      i++;
    }
    return this.stringWithEscapes(start, i);
  }

  /** The general path: escapes, non-ASCII text, or a control byte (an error) from `i` on. */
  private stringWithEscapes(start: number, i: number): string {
    const buf = this.buf;
    const parts: string[] = [];
    let runStart = start;
    for (;;) {
      if (i >= buf.length) this.fail("unexpected end of JSON input in string literal");
      const c = buf[i]!;
      if (c === 0x22) {
        if (runStart < i) parts.push(decodeUtf8(buf.subarray(runStart, i)));
        this.pos = i + 1;
        return parts.join("");
      }
      if (c < 0x20) {
        this.pos = i;
        this.fail(`invalid character ${hexByte(c)} in string literal`);
      }
      if (c !== 0x5c) {
        i++;
        continue;
      }
      if (runStart < i) parts.push(decodeUtf8(buf.subarray(runStart, i)));
      i = this.escape(i, parts);
      runStart = i;
    }
  }

  /** Decodes the escape at `i` (the backslash) into `parts`; returns the index after it. */
  private escape(i: number, parts: string[]): number {
    const e = i + 1 < this.buf.length ? this.buf[i + 1]! : -1;
    switch (e) {
      case 0x22: parts.push('"'); return i + 2;
      case 0x5c: parts.push("\\"); return i + 2;
      case 0x2f: parts.push("/"); return i + 2;
      case 0x62: parts.push("\b"); return i + 2;
      case 0x66: parts.push("\f"); return i + 2;
      case 0x6e: parts.push("\n"); return i + 2;
      case 0x72: parts.push("\r"); return i + 2;
      case 0x74: parts.push("\t"); return i + 2;
      case 0x75: {
        const u = this.hex4(i + 2);
        if (u >= 0xd800 && u < 0xdc00) {
          // A high surrogate pairs only with an escaped low surrogate right after it.
          if (this.buf[i + 6] === 0x5c && this.buf[i + 7] === 0x75) {
            const lo = this.hex4(i + 8);
            if (lo >= 0xdc00 && lo < 0xe000) {
              parts.push(String.fromCharCode(u, lo));
              return i + 12;
            }
          }
          parts.push("\ufffd");
        } else if (u >= 0xdc00 && u < 0xe000) {
          parts.push("\ufffd");
        } else {
          parts.push(String.fromCharCode(u));
        }
        return i + 6;
      }
      default:
        this.pos = i + 1;
        this.fail(e < 0 ? "unexpected end of JSON input in string literal" : `invalid escape ${this.describe(e)} in string literal`);
    }
  }

  private hex4(at: number): number {
    let v = 0;
    for (let k = 0; k < 4; k++) {
      const c = at + k < this.buf.length ? this.buf[at + k]! : -1;
      let d: number;
      if (c >= 0x30 && c <= 0x39) d = c - 0x30;
      else if (c >= 0x61 && c <= 0x66) d = c - 0x57;
      else if (c >= 0x41 && c <= 0x46) d = c - 0x37;
      else {
        this.pos = at + k;
        this.fail(c < 0 ? "unexpected end of JSON input in \\u escape" : `${this.describe(c)} in \\u escape`);
      }
      v = (v << 4) | d;
    }
    return v;
  }

  private number(strict: boolean): number {
    const start = this.pos;
    // Up to 15 digits an integer is exact in a double, and parsing it here beats making a text.
    if (this.numberToken() && this.pos - start <= 15) return smallInteger(this.buf, start, this.pos);
    const text = this.buf.toString("latin1", start, this.pos);
    const v = Number(text); // correctly rounded; below the double range it is 0
    if (strict && !Number.isFinite(v)) this.fail(`number ${this.excerpt(start, this.pos)} is out of the double range`);
    return v;
  }

  /** Checks the JSON number grammar and moves past it; tells whether it was a plain integer. */
  private numberToken(): boolean {
    const buf = this.buf;
    let i = this.pos;
    let integral = true;
    if (buf[i] === 0x2d) i++;
    if (buf[i] === 0x30) {
      i++;
    } else if (isDigit(buf[i])) {
      while (isDigit(buf[i])) i++;
    } else {
      this.pos = i;
      this.fail(`${this.describeAt()} in numeric literal`);
    }
    if (buf[i] === 0x2e) {
      integral = false;
      i++;
      if (!isDigit(buf[i])) {
        this.pos = i;
        this.fail(`${this.describeAt()} after decimal point in numeric literal`);
      }
      while (isDigit(buf[i])) i++;
    }
    if (buf[i] === 0x65 || buf[i] === 0x45) {
      integral = false;
      i++;
      if (buf[i] === 0x2b || buf[i] === 0x2d) i++;
      if (!isDigit(buf[i])) {
        this.pos = i;
        this.fail(`${this.describeAt()} in exponent of numeric literal`);
      }
      while (isDigit(buf[i])) i++;
    }
    this.pos = i;
    return integral;
  }

  private literal(word: "null" | "true" | "false"): void {
    for (let k = 0; k < word.length; k++) {
      if (this.buf[this.pos] !== word.charCodeAt(k)) {
        this.fail(`${this.describeAt()} in literal ${word}`);
      }
      this.pos++;
    }
  }

  private skipSpace(): void {
    const buf = this.buf;
    let i = this.pos;
    for (;;) {
      const c = buf[i];
      if (c !== 0x20 && c !== 0x09 && c !== 0x0d && c !== 0x0a) break;
      i++;
    }
    this.pos = i;
  }

  private peek(): number {
    return this.pos < this.buf.length ? this.buf[this.pos]! : -1;
  }

  private kindAt(): string {
    switch (this.peek()) {
      case 0x22: return "a string";
      case 0x5b: return "an array";
      case 0x7b: return "an object";
      case 0x74:
      case 0x66: return "a boolean";
      case -1: return "the end of input";
      default: {
        const c = this.peek();
        return c === 0x2d || (c >= 0x30 && c <= 0x39) ? "a number" : this.describeAt();
      }
    }
  }

  /**
   * The input from `start` to `end` as an error message quotes it: whole up to kQuoteMax
   * characters, otherwise its first kQuoteMax and its length, so that a line holding a number of
   * millions of digits still gives a one-line message. Only ASCII tokens are quoted.
   */
  private excerpt(start: number, end: number): string {
    if (end - start <= kQuoteMax) return this.buf.toString("latin1", start, end);
    return `${this.buf.toString("latin1", start, start + kQuoteMax)}... (${end - start} characters)`;
  }

  private describeAt(): string {
    const c = this.peek();
    return c < 0 ? "unexpected end of JSON input" : this.describe(c);
  }

  private describe(c: number): string {
    const shown = c >= 0x20 && c < 0x7f ? `'${String.fromCharCode(c)}'` : hexByte(c);
    return `invalid character ${shown}`;
  }

  private fail(what: string): never {
    throw new DecodeError(`${what} (offset ${this.pos})`);
  }
}

const kNoObject: Record<string, Value> = Object.freeze(Object.create(null) as Record<string, Value>);

/** The value of an integer token of at most 15 characters (sign included), which is exact. */
function smallInteger(buf: Buffer, start: number, end: number): number {
  const negative = buf[start] === 0x2d;
  let v = 0;
  for (let i = negative ? start + 1 : start; i < end; i++) v = v * 10 + (buf[i]! - 0x30);
  return negative ? -v : v;
}

function isDigit(c: number | undefined): boolean {
  return c !== undefined && c >= 0x30 && c <= 0x39;
}

function hexByte(c: number): string {
  return `0x${c.toString(16).padStart(2, "0")}`;
}

/**
 * Matches a key to a field under simple case folding. Only ASCII letters, U+017F (long s, which
 * folds to s) and U+212A (Kelvin sign, which folds to k) fold onto the letters of the six names.
 */
function fieldOf(key: string): Field | null {
  if (key.length < 2 || key.length > 6) return null;
  let folded = "";
  for (let k = 0; k < key.length; k++) {
    const u = key.charCodeAt(k);
    if (u >= 0x41 && u <= 0x5a) folded += String.fromCharCode(u + 0x20);
    else if (u === 0x17f) folded += "s";
    else if (u === 0x212a) folded += "k";
    else folded += key[k];
  }
  switch (folded) {
    case "type":
    case "id":
    case "method":
    case "args":
    case "result":
    case "error":
      return folded;
    default:
      return null;
  }
}

/** Every byte's high bit, as the int32 that the bit operators produce. */
const kHighBits = 0x80808080 | 0;

/**
 * True when a run of ASCII bytes holds a byte below 0x20 (illegal unescaped in a JSON string).
 * Works four bytes at a time, eight words per test: for bytes below 0x80, adding 0x60 to each
 * cannot carry into the next byte and sets the byte's high bit exactly when it is 0x20 or more,
 * so the AND of the sums keeps every high bit only when no byte of the block is a control byte.
 * The run must be ASCII (the caller checks that first).
 */
function hasControlByte(run: Buffer): boolean {
  let i = 0;
  const head = Math.min(run.length, (4 - (run.byteOffset & 3)) & 3);
  for (; i < head; i++) if (run[i]! < 0x20) return true;
  const words = (run.length - i) >>> 2;
  const w = new Uint32Array(run.buffer, run.byteOffset + i, words);
  const k = 0x60606060;
  let at = 0;
  for (const end = words - 8; at <= end; at += 8) {
    const all =
      (w[at]! + k) & (w[at + 1]! + k) & (w[at + 2]! + k) & (w[at + 3]! + k) &
      (w[at + 4]! + k) & (w[at + 5]! + k) & (w[at + 6]! + k) & (w[at + 7]! + k);
    if ((all & kHighBits) !== kHighBits) return true;
  }
  for (; at < words; at++) if (((w[at]! + k) & kHighBits) !== kHighBits) return true;
  for (i += words * 4; i < run.length; i++) if (run[i]! < 0x20) return true;
  return false;
}
