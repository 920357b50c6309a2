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

/**
 * Tables the endpoint does not have: the scan queue belongs to its station
 * alone, and the outbox to its terminal. Writes to them stay local; queued,
 * they would only be refused there and wait as failed for ever.
 */
export const LOCAL_ONLY_TABLES = ["ScanQueue", "CloudOutbox"];

/** Whether a local write statement names a table the endpoint shares. */
export function mirrorsToCloud(sql: string): boolean {
  const m =
    /^\s*(?:INSERT\s+(?:OR\s+\w+\s+)?INTO|REPLACE\s+INTO|UPDATE(?:\s+OR\s+\w+)?|DELETE\s+FROM)\s+[`"[]?(\w+)/i.exec(
      sql,
    );
  if (!m) return true;
  return !LOCAL_ONLY_TABLES.some((t) => t.toLowerCase() === m[1].toLowerCase());
}
