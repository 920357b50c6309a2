// Time limits on the cloud endpoint. A listener that accepts a connection and
// never answers would otherwise hold a request (and everything waiting on it,
// the login card at start-up included) until the web engine gives up, which
// takes minutes.

/**
 * The longest one request to the endpoint may take, from opening the
 * connection to the last byte of the answer; also the longest start-up waits
 * on the cloud in all. The endpoint answers a ping or a statement in well
 * under a second on any working link, and a TLS handshake over a poor mobile
 * link takes one to two seconds, so 5 s leaves room for a slow but working
 * endpoint while a person at a silent one waits at most this long.
 */
export const CLOUD_TIMEOUT_MS = 5_000;

export class CloudTimeoutError extends Error {
  constructor(ms: number) {
    super(`The cloud endpoint did not answer within ${ms / 1000} seconds`);
    this.name = "CloudTimeoutError";
  }
}

/**
 * Runs `request` with a signal that aborts it after `ms`, and rejects with
 * `CloudTimeoutError` at that moment, whatever the request was doing
 * (connecting, waiting for the answer, reading its body) and even if it
 * ignores the signal. The timer is cleared as soon as the request settles.
 */
export async function withTimeout<T>(request: (signal: AbortSignal) => Promise<T>, ms: number): Promise<T> {
  const controller = new AbortController();
  let expired: CloudTimeoutError | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const deadline = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      expired = new CloudTimeoutError(ms);
      controller.abort(expired);
      reject(expired);
    }, ms);
  });
  try {
    return await Promise.race([request(controller.signal), deadline]);
  } catch (e) {
    // The aborted request rejects with the engine's own abort error; the reason is ours.
    throw expired ?? e;
  } finally {
    clearTimeout(timer);
  }
}

/**
 * Waits until `work` settles or `ms` have passed, whichever is first; true when
 * it settled in time. Never rejects: `work` goes on by itself after the wait,
 * and its own failure is its owner's to handle.
 */
export function waitAtMost(work: Promise<unknown>, ms: number): Promise<boolean> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), Math.max(0, ms));
    const settled = () => {
      clearTimeout(timer);
      resolve(true);
    };
    work.then(settled, settled);
  });
}
