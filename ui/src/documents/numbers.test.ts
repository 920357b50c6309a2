import { describe, expect, it } from "vitest";
import { normalizeDocumentDate, parseLocaleNumber, todayUtc } from "./numbers.logic";

describe("parseLocaleNumber", () => {
  it.each([
    ["1.234,56", 1234.56],
    ["1,234.56", 1234.56],
    ["1,234", 1234],
    ["12,5", 12.5],
    ["1.234", 1234],
    ["12.50", 12.5],
    ["0.125", 125],
    ["R 99", 99],
    ["abc", 0],
    ["-5,00", -5],
    // beyond the printed examples
    ["R 1 234 567,89", 1234567.89],
    ["1,234,567.89", 1234567.89],
    ["1.234.567", 1234567],
    ["1.234.567,8", 1234567.8],
    ["1,2", 1.2],
    ["1,23", 1.23],
    ["12.5.6", 12.5], // two dots, last piece not three long: read up to the second dot
    ["ZAR -0,00", 0],
    ["--5", 0],
    ["-.5", -0.5],
    ["5-", 5],
    ["", 0],
    [",", 0],
  ])("%j -> %d", (text, expected) => {
    expect(parseLocaleNumber(text)).toBe(expected);
  });

  it("returns numbers unchanged and reads absent values as 0", () => {
    expect(parseLocaleNumber(12.345)).toBe(12.345);
    expect(parseLocaleNumber(-3)).toBe(-3);
    expect(parseLocaleNumber(null)).toBe(0);
    expect(parseLocaleNumber(undefined)).toBe(0);
  });

  it("never gives negative zero", () => {
    expect(Object.is(parseLocaleNumber("-0"), 0)).toBe(true);
  });
});

describe("normalizeDocumentDate", () => {
  it.each([
    ["5/3/2024", "2024-03-05"],
    ["2024.3.5", "2024-03-05"],
    ["31/13/2024", "2024-13-31"],
    ["5 March 2024", "5 March 2024"],
    // beyond the printed examples
    ["Invoice date: 05-03-2024", "2024-03-05"],
    ["5.3/2024", "2024-03-05"], // separators need not match
    ["2024-12-01", "2024-12-01"],
    ["2024/1/9 and 10/11/2025", "2025-11-10"], // day first wins wherever it occurs
    ["Due 1/2/2024 issued 3/4/2023", "2024-02-01"],
    ["12/2024", "12/2024"],
    ["", ""],
  ])("%j -> %j", (text, expected) => {
    expect(normalizeDocumentDate(text)).toBe(expected);
  });
});

describe("todayUtc", () => {
  it("uses the UTC calendar day", () => {
    expect(todayUtc(new Date("2026-03-01T23:30:00-05:00"))).toBe("2026-03-02");
  });
});
