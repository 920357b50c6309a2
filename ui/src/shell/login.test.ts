import { describe, expect, it } from "vitest";
import { displayName, loginCompanyId, matchLocalUser, readsAsPin, refusedOnUnbound, type UserRow } from "./login.logic";

describe("readsAsPin: the number test of the cloud lookup", () => {
  it.each([
    ["123456", true],
    ["1234567", true], // seven digits: a PIN
    ["12345678", true],
    ["12345", false], // too short: looked up as a badge
    ["1234", false],
    ["123456789", false],
    ["SA-0000001", false],
    ["AB-1234", false],
    ["+12345", true], // sign
    ["-1.5e10", true], // sign, decimal point, exponent
    ["0x1f2e3d", true], // hexadecimal prefix
    ["1.2.3.4", false],
    ["12 345", false], // a space inside is not a number
    ["abcdef", false],
    ["Infinity", true], // a standard parser takes it whole
  ])("%o -> %o", (secret, pin) => expect(readsAsPin(secret)).toBe(pin));
});

describe("matchLocalUser", () => {
  const rows: UserRow[] = [
    { id: "u-1", name: "A", role: "PICKER", pin: "digest-1", barcode: "B-1" },
    { id: "u-2", name: "B", role: "PICKER", pin: "654321", barcode: null },
    { id: "u-3", name: "C", role: "PICKER", pin: null, barcode: "b-1" },
  ];
  it.each([
    ["111111", "digest-1", "u-1"], // stored digest
    ["654321", "x", "u-2"], // a row holding the PIN itself
    ["B-1", "x", "u-1"], // badge, exact
    ["b-1", "x", "u-3"], // badges compare case-sensitively
    ["999999", "x", null],
  ])("secret %o (digest %o) -> %o", (secret, digest, id) => {
    expect(matchLocalUser(rows, secret, digest)?.id ?? null).toBe(id);
  });
  it("takes the first matching row", () => {
    const twice: UserRow[] = [
      { id: "u-a", name: "A", role: "ADMIN", pin: "x", barcode: "same" },
      { id: "u-b", name: "B", role: "ADMIN", pin: "y", barcode: "same" },
    ];
    expect(matchLocalUser(twice, "same", "d")?.id).toBe("u-a");
  });
});

describe("refusedOnUnbound", () => {
  it.each([
    ["SUPER_ADMIN", null, false],
    ["ADMIN", null, true],
    ["PICKER", null, true],
    ["CONSULTANT", "", true],
    ["PICKER", "WH-1", false],
  ])("%s on %o -> %o", (role, wh, refused) => expect(refusedOnUnbound(role, wh)).toBe(refused));
});

describe("displayName and loginCompanyId", () => {
  it.each([
    [{ name: "System", surname: "SuperAdmin" }, "System SuperAdmin"],
    [{ name: "Bob", surname: null }, "Bob"],
    [{ name: " Bob ", surname: "" }, "Bob"],
  ])("%o -> %o", (u, s) => expect(displayName(u)).toBe(s));
  it.each([
    ["comp-1", "WH-1", "comp-1"],
    ["", "WH-1", "WH-1"],
    [null, null, null],
  ])("company %o bound %o -> %o", (c, wh, out) => expect(loginCompanyId({ company_id: c }, wh)).toBe(out));
});
