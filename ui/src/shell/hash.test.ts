import { describe, expect, it } from "vitest";
import { sha256Hex } from "./hash.logic";

describe("sha256Hex", () => {
  it.each([
    ["", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"],
    ["abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"],
    ["482913", "4a8eec4925826f4b60526d7ac3c0a9b61ef54ac19233bafce2f4a13eb49395d2"],
    // UTF-8 bytes, not UTF-16 code units
    ["é", "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c"],
  ])("%o", async (text, expected) => {
    expect(await sha256Hex(text)).toBe(expected);
  });
});
