// What a connection runs over: a byte stream to read the peer's lines from and one to write ours
// to. A net.Socket is both at once; tests and in-process setups may hand in two streams apart.

import { Duplex, type Readable, type Writable } from "node:stream";

/** A reader and a writer apart, e.g. the crossed ends of two PassThrough streams. */
export interface StreamPair {
  readonly readable: Readable;
  readonly writable: Writable;
}

/** One duplex stream (a net.Socket) or a `StreamPair`. */
export type Transport = Duplex | StreamPair;

export interface TransportEnds {
  readonly reader: Readable;
  readonly writer: Writable;
  /** False when reader and writer are the one duplex stream. */
  readonly apart: boolean;
}

export function transportEnds(transport: Transport): TransportEnds {
  // A Duplex has `readable` too, as a boolean; only a pair holds a stream there.
  if (transport instanceof Duplex) return { reader: transport, writer: transport, apart: false };
  return { reader: transport.readable, writer: transport.writable, apart: true };
}
