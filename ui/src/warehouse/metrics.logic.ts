// Metrics presentation without the page: the valuation line, the alert time and
// the tint of an alert row.

/** "R " + the amount in the user's number format with exactly two decimals. */
export function formatValuation(sum: unknown, locale?: string | string[]): string {
  const n = Number(sum ?? 0);
  const value = Number.isFinite(n) ? n : 0;
  return "R " + value.toLocaleString(locale, { minimumFractionDigits: 2, maximumFractionDigits: 2 });
}

const pad2 = (s: string): string => s.padStart(2, "0");

/**
 * The stored timestamp as written, without any zone conversion: the store keeps
 * UTC, so the column shows UTC. Text that is not a date and time is shown as is.
 */
export function formatAlertTime(timestamp: unknown): string {
  const text = String(timestamp ?? "");
  const m = /^(\d{4})-(\d{1,2})-(\d{1,2})[ T](\d{1,2}):(\d{2})/.exec(text.trim());
  if (!m) return text;
  return `${m[1]}-${pad2(m[2])}-${pad2(m[3])} ${pad2(m[4])}:${m[5]}`;
}

export type AlertTint = "damaged" | "discrepancy" | "plain";

/** The tint follows the exact case of the words, unlike the query that found the row. */
export function alertTint(details: unknown): { tint: AlertTint; marker: string } {
  const text = String(details ?? "");
  if (text.includes("DAMAGED")) return { tint: "damaged", marker: "🔴" };
  if (text.includes("Discrepancies")) return { tint: "discrepancy", marker: "🟡" };
  return { tint: "plain", marker: "⚠️" };
}

/** A COUNT(*) row's value as a number; absent rows count as 0. */
export function countOf(rows: ReadonlyArray<Record<string, unknown>>, column = "count"): number {
  const n = Number(rows[0]?.[column] ?? 0);
  return Number.isFinite(n) ? n : 0;
}
