// The two kinds of failure a call can end with: the other side answered with an error text, or
// the call never got an answer worth the name (the connection's end, our own deadline or
// cancellation, data that cannot be read or written).

/** A call answered with a non-empty error text; `remoteMessage` is that text. */
export class RemoteError extends Error {
  constructor(readonly remoteMessage: string) {
    super(`remote error: ${remoteMessage}`);
    this.name = "RemoteError";
  }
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
/** A call ended by its AbortSignal. */
export const kContextCanceledText = "context canceled";
/** A call ended by its deadline. */
export const kDeadlineExceededText = "context deadline exceeded";

/** What a call ended by `signal` fails with; a TimeoutError reason (AbortSignal.timeout) is a deadline. */
export function abortedBy(signal: AbortSignal): ConnectionError {
  const reason: unknown = signal.reason;
  const timedOut = reason instanceof Error && reason.name === "TimeoutError";
  return timedOut
    ? new ConnectionError("timeout", kDeadlineExceededText, { cause: reason })
    : new ConnectionError("cancelled", kContextCanceledText, { cause: reason });
}
