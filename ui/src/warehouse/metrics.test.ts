import { describe, expect, it } from "vitest";
import { alertTint, countOf, formatAlertTime, formatValuation } from "./metrics.logic";

describe("formatValuation", () => {
  it.each([
    [null, "en-US", "R 0.00"],
    [0, "en-US", "R 0.00"],
    [1234567.891, "en-US", "R 1,234,567.89"],
    [5, "en-US", "R 5.00"],
    [1234.5, "de-DE", "R 1.234,50"],
  ])("%s in %s -> %s", (sum, locale, shown) => {
    expect(formatValuation(sum, locale)).toBe(shown);
  });

  it("always shows exactly two decimals in the user's own format", () => {
    expect(formatValuation(0.125)).toMatch(/^R 0[.,]1[23]$/);
  });
});

describe("formatAlertTime", () => {
  it.each([
    ["2026-12-15 03:07:59", "2026-12-15 03:07"],
    ["2026-01-02 23:59:00", "2026-01-02 23:59"],
    ["2026-1-2 4:05:00", "2026-01-02 04:05"],
    ["2026-12-15T03:07:59.000Z", "2026-12-15 03:07"],
    ["not a time", "not a time"],
    [null, ""],
  ])("%s -> %s (no zone conversion)", (stored, shown) => {
    expect(formatAlertTime(stored)).toBe(shown);
  });
});

describe("alertTint", () => {
  it.each([
    ["Item marked as DAMAGED during dispatch: SKU-1", "damaged", "🔴"],
    ["Finalized with Discrepancies - Backorders generated", "discrepancy", "🟡"],
    ["DAMAGED and Discrepancies both", "damaged", "🔴"],
    ["item marked as damaged", "plain", "⚠️"],
    ["finalized with discrepancies", "plain", "⚠️"],
    [null, "plain", "⚠️"],
  ])("%s -> %s", (details, tint, marker) => {
    expect(alertTint(details)).toEqual({ tint, marker });
  });
});

describe("countOf", () => {
  it("reads a COUNT(*) row, 0 when there is none", () => {
    expect(countOf([{ count: 7 }])).toBe(7);
    expect(countOf([])).toBe(0);
    expect(countOf([{ count: null }])).toBe(0);
  });
});
