import { describe, expect, it } from "vitest";
import {
  displayName,
  findUser,
  loginCompanyId,
  readsAsPin,
  refusedOnUnbound,
  type UserRow,
  type Verdict,
  type Verifier,
} from "./login.logic";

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

describe("findUser", () => {
  // A stand-in for the backend's checks: "h:" + PIN is the current form,
  // "old:" + PIN an old one; badges "k:" + code, or the plain code.
  const verify: Verifier = {
    pin: async (stored, secret): Promise<Verdict> =>
      stored === "h:" + secret ? "match" : stored === "old:" + secret ? "legacy" : "no",
    badge: async (stored, secret): Promise<Verdict> =>
      stored === "k:" + secret ? "match" : stored === secret ? "legacy" : "no",
  };
  const rows: UserRow[] = [
    { id: "u-1", name: "A", role: "PICKER", pin: "h:111111", barcode: "k:B-1" },
    { id: "u-2", name: "B", role: "PICKER", pin: "old:654321", barcode: null },
    { id: "u-3", name: "C", role: "PICKER", pin: null, barcode: "b-1" },
  ];
  const both = { pin: true, badge: true };
  it.each([
    ["111111", both, "u-1", null],
    ["654321", both, "u-2", "pin"], // an old PIN form opens once and is renewed
    ["B-1", both, "u-1", null],
    ["b-1", both, "u-3", "barcode"], // a plain badge, compared exactly, is renewed
    ["B-1", { pin: true, badge: false }, null, null], // the cloud's PIN lookup ignores badges
    ["111111", { pin: false, badge: true }, null, null],
    ["999999", both, null, null],
  ])("secret %o with %o -> %o, renewing %o", async (secret, kinds, id, renew) => {
    const found = await findUser(rows, secret, verify, kinds);
    expect(found?.user.id ?? null).toBe(id);
    expect(found?.renew ?? null).toBe(renew);
  });
  it("takes the first matching row", async () => {
    const twice: UserRow[] = [
      { id: "u-a", name: "A", role: "ADMIN", pin: "x", barcode: "k:same" },
      { id: "u-b", name: "B", role: "ADMIN", pin: "y", barcode: "k:same" },
    ];
    expect((await findUser(twice, "same", verify, both))?.user.id).toBe("u-a");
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
