// Writes a Message as one line of compact JSON, byte for byte the way the parent writes it.
//
// The output is a list of pieces rather than one string: a big byte string stays a piece of its
// own, as the bytes, so the writer can put its Base64 straight into the outgoing line without
// building one huge text first; nothing of it goes through JSON.stringify (Base64 text needs no
// escaping).

import { kMaxNestingDepth, type Message, type Value } from "./message";

export class EncodeError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "EncodeError";
  }
}

/** Texts at least this long are kept apart instead of being appended to the current piece. */
const kBigPiece = 64 * 1024;
/** Byte strings at least this long become byte pieces. */
const kBigBytes = 48 * 1024;

/**
 * A piece of an encoded line: JSON text, or bytes that stand for their standard Base64 (without
 * the quotes around it).
 */
export type Piece = string | Buffer;

/** Encodes a message without its LF. Throws `EncodeError` for values that cannot be written. */
export function encodeMessage(msg: Message): string {
  return encodeMessagePieces(msg)
    .map((p) => (typeof p === "string" ? p : p.toString("base64")))
    .join("");
}

/** Like `encodeMessage`, as pieces to be written in order; big payloads are pieces of their own. */
export function encodeMessagePieces(msg: Message): Piece[] {
  const w = new PieceWriter();
  w.add(`{"type":${msg.type},"id":${msg.id},"method":${quote(msg.method)},"args":`);
  writeList(w, msg.args);
  w.add(',"result":');
  writeList(w, msg.result);
  w.add(`,"error":${quote(msg.error)}}`);
  return w.finish();
}

/**
 * The bytes behind blob objects made by `blobObject`, so that such an object is written from its
 * bytes like any byte string, never by scanning a huge "d" text for characters to escape.
 */
const blobBytes = new WeakMap<object, Buffer>();

/**
 * The blob object {"d": <Base64 of bytes>, "t": "blob"} by which a top-level byte argument
 * travels. Its "d" is computed only when read: the encoder works from the bytes.
 */
export function blobObject(bytes: Uint8Array): { readonly d: string; readonly t: "blob" } {
  const data = toBuffer(bytes);
  let text: string | undefined;
  const blob = Object.freeze({
    get d(): string {
      return (text ??= data.toString("base64"));
    },
    t: "blob" as const,
  });
  blobBytes.set(blob, data);
  return blob;
}

class PieceWriter {
  private pieces: Piece[] = [];
  private current = "";

  add(s: string): void {
    this.current += s;
  }

  /** Appends a piece that may be huge: kept separate so it is never copied into a bigger string. */
  addBig(s: string): void {
    if (s.length < kBigPiece) {
      this.current += s;
      return;
    }
    if (this.current.length > 0) this.pieces.push(this.current);
    this.pieces.push(s);
    this.current = "";
  }

  /** Appends the Base64 of `bytes`, as a byte piece when big. */
  addBase64(bytes: Buffer): void {
    if (bytes.length < kBigBytes) {
      this.current += bytes.toString("base64");
      return;
    }
    if (this.current.length > 0) this.pieces.push(this.current);
    this.pieces.push(bytes);
    this.current = "";
  }

  finish(): Piece[] {
    if (this.current.length > 0 || this.pieces.length === 0) this.pieces.push(this.current);
    return this.pieces;
  }
}

function writeList(w: PieceWriter, list: readonly Value[] | null): void {
  if (list === null) w.add("null");
  else writeValue(w, list, 2);
}

interface Frame {
  array: readonly Value[] | null;
  object: { readonly [key: string]: Value } | null;
  keys: string[];
  next: number;
}

/** Iterative, so that values nested thousands deep cannot overflow the stack. */
function writeValue(w: PieceWriter, root: Value, rootDepth: number): void {
  const stack: Frame[] = [];
  let v: Value | undefined = root;
  for (;;) {
    if (v === null) {
      w.add("null");
    } else if (typeof v === "boolean") {
      w.add(v ? "true" : "false");
    } else if (typeof v === "number") {
      w.add(formatNumber(v));
    } else if (typeof v === "bigint") {
      if (v < -(1n << 63n) || v >= 1n << 63n) throw new EncodeError(`integer ${v} is outside the signed 64-bit range`);
      w.add(v.toString());
    } else if (typeof v === "string") {
      w.addBig(quote(v));
    } else if (v instanceof Uint8Array) {
      w.add('"');
      w.addBase64(toBuffer(v));
      w.add('"');
    } else if (typeof v === "object" && (Array.isArray(v) || isPlainObject(v))) {
      if (rootDepth + stack.length > kMaxNestingDepth) {
        throw new EncodeError(`value nests deeper than ${kMaxNestingDepth} levels (or is cyclic)`);
      }
      if (Array.isArray(v)) {
        const array = v as readonly Value[];
        if (array.length === 0) w.add("[]");
        else {
          w.add("[");
          stack.push({ array, object: null, keys: kNoKeys, next: 0 });
        }
      } else if (blobBytes.has(v)) {
        w.add('{"d":"');
        w.addBase64(blobBytes.get(v)!);
        w.add('","t":"blob"}');
      } else {
        const object = v as { readonly [key: string]: Value };
        const keys = sortedKeys(object);
        if (keys.length === 0) w.add("{}");
        else {
          w.add("{");
          stack.push({ array: null, object, keys, next: 0 });
        }
      }
    } else {
      throw new EncodeError(`unsupported value: ${describe(v)}`);
    }

    // Find the next value to write, closing every container that is done.
    for (;;) {
      const top = stack[stack.length - 1];
      if (top === undefined) return;
      if (top.array !== null) {
        if (top.next < top.array.length) {
          if (top.next > 0) w.add(",");
          v = top.array[top.next++];
          break;
        }
        w.add("]");
      } else {
        if (top.next < top.keys.length) {
          const key = top.keys[top.next++]!;
          w.add(top.next > 1 ? "," : "");
          w.add(quote(key));
          w.add(":");
          v = top.object![key];
          break;
        }
        w.add("}");
      }
      stack.pop();
    }
  }
}

const kNoKeys: string[] = [];

/** Shortest round-trip form; plain decimal for 1e-6 <= |x| < 1e21, exponent form outside. */
export function formatNumber(x: number): string {
  if (!Number.isFinite(x)) throw new EncodeError(`unsupported value: ${x}`);
  if (x === 0) return Object.is(x, -0) ? "-0" : "0";
  return String(x); // ECMAScript's Number-to-String is exactly that form
}

// Control characters, quote and backslash (JSON.stringify escapes them as the peer does), the
// HTML-sensitive < > &, the JavaScript line terminators U+2028/U+2029, and surrogates, which are
// lone ones unless paired.
// eslint-disable-next-line no-control-regex -- finding control characters is the point
const kNeedsWork = /[\u0000-\u001f"\\<>&\u2028\u2029\ud800-\udfff]/;
// Applied to JSON.stringify's output. An escaped backslash is matched (and kept) as a whole, so
// that "\\ud800" -- a backslash followed by the letters -- is never taken for an escape.
const kFixups = /\\\\|\\ud[89a-f][0-9a-f]{2}|[<>&\u2028\u2029]/g;
const kFixup: Record<string, string> = {
  "<": "\\u003c",
  ">": "\\u003e",
  "&": "\\u0026",
  "\u2028": "\\u2028",
  "\u2029": "\\u2029",
};

/**
 * The JSON string literal for `s`. A lone surrogate, which UTF-8 cannot carry, is written as the
 * escape \ufffd, as the parent writes bytes that are not valid UTF-8. (JSON.stringify writes
 * lone surrogates as \udXXX escapes and leaves paired ones as they are.)
 */
export function quote(s: string): string {
  if (!kNeedsWork.test(s)) return `"${s}"`;
  return JSON.stringify(s).replace(kFixups, fixup);
}

function fixup(m: string): string {
  if (m.length === 1) return kFixup[m]!;
  return m === "\\\\" ? m : "\\ufffd";
}

/** Keys in ascending UTF-8 byte order, which is code point order (not UTF-16 unit order). */
function sortedKeys(object: { readonly [key: string]: Value }): string[] {
  return Object.keys(object).sort(compareCodePoints);
}

function compareCodePoints(a: string, b: string): number {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    const x = a.charCodeAt(i);
    const y = b.charCodeAt(i);
    if (x !== y) return codePointRank(x) - codePointRank(y);
  }
  return a.length - b.length;
}

/** Surrogates (code points above U+FFFF) sort after U+E000..U+FFFF in code point order. */
function codePointRank(unit: number): number {
  if (unit < 0xd800) return unit;
  return unit >= 0xe000 ? unit - 0x800 : unit + 0x2000;
}

function isPlainObject(v: object): boolean {
  const proto: unknown = Object.getPrototypeOf(v);
  return proto === Object.prototype || proto === null;
}

export function toBuffer(bytes: Uint8Array): Buffer {
  return Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength);
}

function describe(v: unknown): string {
  if (v === undefined) return "undefined";
  if (typeof v === "object") return (v as object).constructor?.name ?? "object";
  return typeof v;
}
