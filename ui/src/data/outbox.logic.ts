// The outbox sender's pure rules: how much goes in one request, and how long
// to wait after the endpoint could not be reached.

export const FIRST_RETRY_MS = 1_000;
export const LONGEST_RETRY_MS = 30_000;

/** 1 s after the first failure, doubling to 30 s. */
export function nextDelay(previousMs: number): number {
  if (previousMs <= 0) return FIRST_RETRY_MS;
  return Math.min(previousMs * 2, LONGEST_RETRY_MS);
}

/**
 * The oldest rows whose statements and values together stay within
 * `maxBytes`; always at least the first, so a single large write still goes
 * (the endpoint answers for it if it is too large).
 */
export function takeBatch<T extends { sql: string; params: string }>(rows: T[], maxBytes: number): T[] {
  const out: T[] = [];
  let bytes = 0;
  for (const r of rows) {
    const size = r.sql.length + r.params.length + 64;
    if (out.length > 0 && bytes + size > maxBytes) break;
    out.push(r);
    bytes += size;
  }
  return out;
}
