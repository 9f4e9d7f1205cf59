// The endpoint the demo child publishes as "TsIpcApi".

import { kAny, kBytes, kNumber, Reply, typedMethod } from "velmor-ipc-child";

// Typed with "any value but null" parameters, as the C++ child's Value parameters are: a null
// argument is refused before the method runs, in the same words from both children; the methods
// check the kinds they need themselves, in words of their own.
export class TsIpcApi {
  /** Integer division truncated toward zero; b = 0 answers [0] with "zero division". */
  Div = typedMethod([kAny, kAny], [kNumber], (a, b) => {
    const x = requireInteger("Div", "a", a);
    const y = requireInteger("Div", "b", b);
    if (y === 0) return new Reply([0], "zero division");
    return [Math.trunc(x / y) + 0]; // + 0 turns -0 (from -1 / 5) into 0
  });

  /** Byte-wise XOR of two equally long, non-empty byte strings (sent as blob objects). */
  XorData = typedMethod([kAny, kAny], [kBytes], (data1, data2) => {
    const d1 = requireBytes("XorData", "data1", data1);
    const d2 = requireBytes("XorData", "data2", data2);
    if (d1.length === 0 || d2.length === 0) return new Reply([null], "empty input data");
    if (d1.length !== d2.length) return new Reply([null], "input data length mismatch");
    // The call owns its decoded arguments, so the result can take data1's memory: for blobs of
    // many megabytes, touching fresh memory costs more than the XOR itself.
    return [xorBytes(d1, d2, d1)];
  });
}

/**
 * a XOR b for equally long buffers, a word at a time where the memory allows it, written to
 * `out` (a new buffer by default; `a` or `b` themselves may be given).
 */
export function xorBytes(a: Buffer, b: Buffer, out: Buffer = Buffer.allocUnsafe(a.length)): Buffer {
  const n = a.length;
  if (b.length !== n || out.length !== n) throw new RangeError("xorBytes: lengths differ");
  let i = 0;
  // Word views need 4-byte aligned offsets; large Buffers have their own aligned memory, and
  // small ones are cheap enough bytewise.
  if (((a.byteOffset | b.byteOffset | out.byteOffset) & 3) === 0) {
    const words = n >>> 2;
    const wa = new Uint32Array(a.buffer, a.byteOffset, words);
    const wb = new Uint32Array(b.buffer, b.byteOffset, words);
    const wo = new Uint32Array(out.buffer, out.byteOffset, words);
    for (let k = 0; k < words; k++) wo[k] = wa[k]! ^ wb[k]!;
    i = words * 4;
  }
  for (; i < n; i++) out[i] = a[i]! ^ b[i]!;
  return out;
}

function requireInteger(method: string, param: string, v: unknown): number {
  if (typeof v !== "number" || !Number.isInteger(v)) {
    throw new TypeError(`${method}: parameter ${param} must be an integer, got ${kindOf(v)}`);
  }
  return v;
}

function requireBytes(method: string, param: string, v: unknown): Buffer {
  if (!Buffer.isBuffer(v)) {
    throw new TypeError(`${method}: parameter ${param} must be a byte string (blob object), got ${kindOf(v)}`);
  }
  return v;
}

function kindOf(v: unknown): string {
  if (v === null) return "null";
  if (Array.isArray(v)) return "array";
  if (typeof v === "number") return `number ${v}`;
  return typeof v === "object" ? "object" : typeof v;
}
