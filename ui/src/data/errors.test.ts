import { describe, expect, it } from "vitest";
import { errorText, isDuplicateColumn } from "./errors";

describe("errorText", () => {
  it.each([
    [new Error("disk full"), "disk full"],
    ["UNIQUE constraint failed: Users.username", "UNIQUE constraint failed: Users.username"],
    [{ code: 5, reason: "busy" }, '{"code":5,"reason":"busy"}'],
    [null, "null"],
  ])("shows %o as %s", (input, text) => {
    expect(errorText(input)).toBe(text);
  });
});

describe("isDuplicateColumn", () => {
  it.each([
    ["duplicate column name: warehouse_id", true],
    [new Error("Duplicate column name 'tax_setting'"), true],
    ["database is locked", false],
    ["database or disk is full", false],
    [new Error("no such table: Users"), false],
  ])("%o -> %s", (e, dup) => expect(isDuplicateColumn(e)).toBe(dup));
});
