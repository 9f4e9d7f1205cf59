// The two kinds of failure a call can end with: the other side answered with an error text, or
// the call never got an answer worth the name (the connection's end, our own deadline or
// cancellation, data that cannot be read or written).

/**
 * How the peer failed a call, read from the texts the protocol fixes; the C++ side's
 * `Error::remoteKind()` has the same three names (lib/include/velmor/ipc/error.hpp, Error::Kind).
 * - "MethodNotFound": "find method: method not found: ...", "find method: endpoint not found:
 *   ..." or "find method: invalid method: ..."; nothing ran.
 * - "BadArguments": "args count mismatch: expected N, got M", or an argument of the wrong kind,
 *   "handle call panicked: <Endpoint.Method>: parameter N is <kind>, it wants <kind>"; the method
 *   did not run.
 * - "MethodFailed": any other text, the method's own failure.
 */
export type RemoteErrorCode = "MethodNotFound" | "BadArguments" | "MethodFailed";

/** A call answered with a non-empty error text; `remoteMessage` is that text. */
export class RemoteError extends Error {
  readonly code: RemoteErrorCode;
  constructor(readonly remoteMessage: string) {
    super(`remote error: ${remoteMessage}`);
    this.name = "RemoteError";
    this.code = remoteErrorCode(remoteMessage);
  }
}

const kPanicked = "handle call panicked: ";

/**
 * "<Endpoint.Method>: parameter N is <kind>, it wants <kind>", as both dispatchers word a refused
 * argument, or "argument N is <kind>, parameter wants <kind>", as peers of earlier releases do. A
 * method that throws may say anything after the prefix; only these shapes mean it never ran.
 */
function isArgumentRefusal(why: string): boolean {
  if (why.startsWith("argument ")) return /^\d+ is /.test(why.slice(9)) && why.includes(", parameter wants ");
  const at = why.indexOf(": parameter ");
  if (at <= 0) return false;
  const rest = why.slice(at + 12);
  return /^\d+ is /.test(rest) && rest.includes(", it wants ");
}

/** The code of a peer's error text; read as lib/src/remote_kind.cpp reads it. */
export function remoteErrorCode(text: string): RemoteErrorCode {
  if (
    text.startsWith("find method: method not found: ") ||
    text.startsWith("find method: endpoint not found: ") ||
    text.startsWith("find method: invalid method: ")
  ) {
    return "MethodNotFound";
  }
  if (text.startsWith("args count mismatch: expected ")) return "BadArguments";
  if (text.startsWith(kPanicked) && isArgumentRefusal(text.slice(kPanicked.length))) return "BadArguments";
  return "MethodFailed";
}

/**
 * Why a `ConnectionError` happened:
 * - "closed": the connection is closed, closing or stopped (our `close` or `stop`, the peer's
 *   end, a failed read or write), so no answer can come.
 * - "cancelled": the call's AbortSignal fired.
 * - "timeout": the call's `timeoutMs` passed, or its signal fired with a TimeoutError.
 * - "protocol": bytes that do not make a message: an undecodable or over-long line from the
 *   peer, a response to an id with no call waiting for it, or a value that cannot be encoded
 *   (NaN, an infinity, a cycle).
 *
 * The C++ side's list is `Error::Kind` (lib/include/velmor/ipc/error.hpp); keep the two in step.
 * A failure there of the same text has the kind: "closed" with "ipc is stopping" is Stopping,
 * and `kCancelledText` ("closed", or "protocol" once reading failed) is Terminated; "cancelled"
 * is Canceled and "timeout" DeadlineExceeded; the other "closed" and "protocol" failures (a
 * failed write, an undecodable line) are Other there. A `RemoteError` is Remote, its `code` the
 * remote kind (see `RemoteErrorCode`). Busy and Killed are the C++ parent's alone: this side
 * neither refuses to stop nor kills a child.
 */
export type ConnectionErrorCode = "closed" | "cancelled" | "timeout" | "protocol";

/** Every failure of a call other than the peer's error answer; `cause` holds the underlying one. */
export class ConnectionError extends Error {
  constructor(
    readonly code: ConnectionErrorCode,
    message: string,
    options?: { cause?: unknown },
  ) {
    super(message, options);
    this.name = "ConnectionError";
  }
}

export const kCancelledText = "call cancelled due to ipc termination";

/** What a read or write fails with once our own side has closed the connection. */
export function closedError(): ConnectionError {
  return new ConnectionError("closed", "use of closed network connection");
}
/** A call ended by its AbortSignal. */
export const kContextCanceledText = "context canceled";
/** A call ended by its deadline. */
export const kDeadlineExceededText = "context deadline exceeded";

/**
 * What a call ended by `signal` fails with. A TimeoutError reason (AbortSignal.timeout) is a
 * deadline, and so is a `ConnectionError` "timeout": the reason a handler's signal ends with when
 * its caller's deadline passed, so that a call handed that signal ends the same way. A
 * `ConnectionError` "closed" (a handler's signal ended by stopping) ends it as that.
 */
export function abortedBy(signal: AbortSignal): ConnectionError {
  const reason: unknown = signal.reason;
  if (reason instanceof ConnectionError && reason.code === "closed") {
    return new ConnectionError("closed", reason.message, { cause: reason });
  }
  const timedOut =
    (reason instanceof Error && reason.name === "TimeoutError") || (reason instanceof ConnectionError && reason.code === "timeout");
  return timedOut
    ? new ConnectionError("timeout", kDeadlineExceededText, { cause: reason })
    : new ConnectionError("cancelled", kContextCanceledText, { cause: reason });
}

/**
 * Why a handler's signal ends when its caller gives the call up: the kind the caller's cancel
 * line names, as the caller's own call failed ("context deadline exceeded" for a deadline,
 * "context canceled" for anything else).
 */
export function cancelledByPeer(text: string): ConnectionError {
  return text === kDeadlineExceededText
    ? new ConnectionError("timeout", kDeadlineExceededText)
    : new ConnectionError("cancelled", kContextCanceledText);
}
