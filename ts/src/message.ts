// The wire record and the dynamic values it carries.

/**
 * One dynamic value as it crosses the socket.
 *
 * - Decoded values are `null`, booleans, numbers (every JSON number is a double), strings,
 *   arrays and null-prototype objects; never `bigint` or bytes.
 * - Values we send may also be `bigint` (a signed 64-bit integer, written in plain decimal) and
 *   `Uint8Array`/`Buffer` (a byte string, written as standard Base64 text; a top-level argument
 *   of an outgoing call becomes a blob object instead, see `serializeArg`).
 */
export type Value =
  | null
  | boolean
  | number
  | bigint
  | string
  | Uint8Array
  | readonly Value[]
  | { readonly [key: string]: Value };

/** Kind of a message. Any other number decodes fine and is ignored by the dispatcher. */
export const kMsgCall = 1n;
export const kMsgResponse = 2n;
/**
 * The caller gave up on the call of this id: "error" says why ("context canceled" or "context
 * deadline exceeded"). Sent only after the call's own line; a cancel for an id not running is
 * ignored, as a peer that knows no cancels ignores the type.
 */
export const kMsgCancel = 3n;

/**
 * The one message record. `type` and `id` are signed 64-bit integers on the wire; they are kept as
 * `bigint` so that any id the peer picks is echoed back exactly.
 */
export interface Message {
  type: bigint;
  id: bigint;
  /** "Endpoint.Method" in a call, empty in a response. */
  method: string;
  /** Arguments of a call; `null` (absent) in a response. */
  args: Value[] | null;
  /** Results of a response; `null` (absent) in a call. */
  result: Value[] | null;
  /** Empty on success, the failure's message otherwise. */
  error: string;
}

/** A line (with its LF) may hold at most this many bytes. */
export const kMaxMessageLength = 1073741824;

/** Arrays and objects nest at most this deep, the message object itself counted as the first. */
export const kMaxNestingDepth = 10000;

export function emptyMessage(): Message {
  return { type: 0n, id: 0n, method: "", args: null, result: null, error: "" };
}
