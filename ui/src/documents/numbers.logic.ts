// Amounts and dates as suppliers print them, read into one form.

const LEADING_NUMBER = /^-?(?:\d+\.?\d*|\.\d+)/;

/**
 * Reads an amount written with either decimal convention: "1.234,56" and
 * "1,234.56" are both 1234.56. A lone separator followed by exactly three
 * digits is taken for a thousands separator ("1,234" and "0.125" alike).
 * Anything unreadable is 0.
 */
export function parseLocaleNumber(value: unknown): number {
  if (typeof value === "number") return value;
  if (value === null || value === undefined || value === "") return 0;
  let s = String(value).replace(/[^0-9.,-]/g, "");
  if (s === "") return 0;
  const hasComma = s.includes(",");
  const hasDot = s.includes(".");
  if (hasComma && hasDot) {
    if (s.lastIndexOf(",") > s.lastIndexOf(".")) s = s.replace(/\./g, "").replace(",", ".");
    else s = s.replace(/,/g, "");
  } else if (hasComma) {
    const pieces = s.split(",");
    s = pieces[pieces.length - 1].length === 3 ? s.replace(/,/g, "") : s.replace(/,/g, ".");
  } else if (hasDot) {
    const pieces = s.split(".");
    if (pieces[pieces.length - 1].length === 3) s = s.replace(/\./g, "");
  }
  const m = LEADING_NUMBER.exec(s);
  // "|| 0" also turns -0 into 0.
  return m ? Number(m[0]) || 0 : 0;
}

const DAY_MONTH_YEAR = /(\d{1,2})[/.-](\d{1,2})[/.-](\d{4})/;
const YEAR_MONTH_DAY = /(\d{4})[/.-](\d{1,2})[/.-](\d{1,2})/;

const pad2 = (s: string) => s.padStart(2, "0");

/**
 * The first day/month/year (day first) or year/month/day in the text as
 * YYYY-MM-DD; text without either comes back unchanged. Values are not
 * range-checked: a document's own date is shown as printed.
 */
export function normalizeDocumentDate(text: string): string {
  const dmy = DAY_MONTH_YEAR.exec(text);
  if (dmy) return `${dmy[3]}-${pad2(dmy[2])}-${pad2(dmy[1])}`;
  const ymd = YEAR_MONTH_DAY.exec(text);
  if (ymd) return `${ymd[1]}-${pad2(ymd[2])}-${pad2(ymd[3])}`;
  return text;
}

/** Today's date in UTC as YYYY-MM-DD. */
export function todayUtc(now: Date = new Date()): string {
  return now.toISOString().slice(0, 10);
}
