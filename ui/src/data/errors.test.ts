import { describe, expect, it } from "vitest";
import { errorText } from "./errors";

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
