import { describe, expect, it } from "vitest";
import { BridgeError } from "./bridge";
import { leadingInteger, testFailureDetail } from "./smtp.logic";

describe("leadingInteger", () => {
  it.each([
    ["587", 587],
    ["587abc", 587],
    ["  25", 25],
    ["+465", 465],
    ["-1", -1],
    ["1e3", 1],
    ["58.7", 58],
    ["0x1A", 0],
    ["007", 7],
    ["abc", null],
    [".5", null],
    ["-", null],
    ["", null],
    ["+-5", null],
  ])("%j -> %j", (text, expected) => {
    expect(leadingInteger(text)).toBe(expected);
  });
});

describe("testFailureDetail", () => {
  it.each([
    [new Error("Connection refused"), "Connection refused"],
    [{ message: "from an object" }, "from an object"],
    ["Connection test failed: Login denied", '"Connection test failed: Login denied"'],
    // The backend's failure has no message of its own: it is shown as its JSON text.
    [new BridgeError("Connection test failed: Login denied", "external"), '"Connection test failed: Login denied"'],
    ['say "hi"', '"say \\"hi\\""'],
    [{ code: 7 }, '{"code":7}'],
    [null, "null"],
    [undefined, "undefined"],
  ])("%j -> %s", (e, expected) => {
    expect(testFailureDetail(e)).toBe(expected);
  });
});
