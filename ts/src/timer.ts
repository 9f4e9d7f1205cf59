// A one-shot timer for call deadlines of any length.

/**
 * setTimeout takes at most 2^31 - 1 ms: a longer delay fires almost at once (with a warning),
 * so a longer deadline is waited for in steps of at most this.
 */
const kMaxTimerDelayMs = 2 ** 31 - 1;

/** Calls `fire` once `ms` milliseconds have passed (never for Infinity); returns the cancel. */
export function startTimer(ms: number, fire: () => void): () => void {
  if (ms === Infinity) return () => {};
  let timer: NodeJS.Timeout | undefined;
  const arm = (left: number): void => {
    const step = Math.min(left, kMaxTimerDelayMs);
    timer = setTimeout(() => (left > step ? arm(left - step) : fire()), step);
  };
  arm(ms);
  return () => clearTimeout(timer);
}
