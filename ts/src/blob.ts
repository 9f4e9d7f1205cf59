// Byte strings at the boundary. A top-level argument of a call carries bytes as a blob object
// {"d": <standard Base64>, "t": "blob"}; anywhere else (results, nested values) bytes travel as
// plain Base64 text.

import { blobObject } from "./encode";
import type { Value } from "./message";

/** Converts one top-level argument of an outgoing call: bytes become a blob object. */
export function serializeArg(arg: Value): Value {
  return arg instanceof Uint8Array ? blobObject(arg) : arg;
}

/**
 * Converts one top-level argument of an incoming call: an object with exactly the keys "d" (valid
 * standard Base64 text) and "t" = "blob" becomes a Buffer; anything else is passed on unchanged.
 */
export function deserializeArg(arg: Value): Value {
  if (arg === null || typeof arg !== "object" || Array.isArray(arg) || arg instanceof Uint8Array) return arg;
  const keys = Object.keys(arg);
  if (keys.length !== 2) return arg;
  const object = arg as { readonly [key: string]: Value };
  const d = object["d"];
  if (object["t"] !== "blob" || typeof d !== "string") return arg;
  return decodeBase64Strict(d) ?? arg;
}

/**
 * Standard Base64 with padding, or null when the text is not that. Node's decoder skips characters
 * outside the alphabet and also accepts the URL-safe one; a skipped character shows up as a short
 * output, so checking the length and excluding '-' and '_' makes it strict without a JavaScript
 * pass over megabytes of text.
 */
export function decodeBase64Strict(text: string): Buffer | null {
  if (text.length % 4 !== 0) return null;
  if (text.indexOf("-") >= 0 || text.indexOf("_") >= 0) return null;
  let padding = 0;
  if (text.endsWith("==")) padding = 2;
  else if (text.endsWith("=")) padding = 1;
  const bytes = Buffer.from(text, "base64");
  return bytes.length === (text.length / 4) * 3 - padding ? bytes : null;
}

/**
 * Standard Base64 text as the parent sends a byte-string result: CR and LF anywhere are skipped;
 * anything else outside the alphabet, missing or misplaced padding is a failure naming the
 * offset in `text` (skipped characters counted) where the text stops being Base64.
 */
export function decodeBase64Text(text: string): { ok: true; bytes: Buffer } | { ok: false; error: string } {
  const plain = text.includes("\r") || text.includes("\n") ? text.replace(/[\r\n]/g, "") : text;
  const bytes = decodeBase64Strict(plain);
  if (bytes !== null) return { ok: true, bytes };
  return { ok: false, error: `invalid Base64 text at offset ${base64FaultOffset(text)}` };
}

const kBase64Char = /[A-Za-z0-9+/]/;

/** Where a text that failed to decode stops being Base64 (its length when it merely ends short). */
function base64FaultOffset(text: string): number {
  let significant = 0;
  let padding = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i]!;
    if (c === "\r" || c === "\n") continue;
    if (c === "=") {
      // padding fills the last one or two places of a group, and nothing follows it
      if (significant % 4 < 2 || ++padding > 2 || (significant + padding) % 4 === 1) return i;
      continue;
    }
    if (padding > 0 || !kBase64Char.test(c)) return i;
    significant++;
  }
  return text.length;
}
