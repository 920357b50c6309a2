import { describe, expect, it } from "vitest";
import { isValidPin, newUserCompany, paginate, paginationText, permissionsForRole, visibleUsers } from "./users.logic";

describe("permissionsForRole", () => {
  it.each([
    ["ADMIN", "inbound,outbound,scanner,templates,metrics,settings"],
    ["SUPER_ADMIN", "inbound,outbound,scanner,templates,metrics,settings"],
    ["MANAGER", "inbound,outbound,scanner,metrics"],
    ["PICKER", "inbound,outbound,scanner"],
    ["CONSULTANT", ""],
  ])("%s", (role, perms) => expect(permissionsForRole(role)).toBe(perms));
});

describe("isValidPin", () => {
  it.each([
    ["123456", true],
    ["12345678", true],
    ["12345", false],
    ["123456789", false],
    ["1234.56", false],
    ["12345a", false],
    ["+123456", false],
    ["", false],
    ["１２３４５６", false], // full-width digits are not decimal digits here
  ])("%o -> %o", (pin, ok) => expect(isValidPin(pin)).toBe(ok));
});

describe("paginate", () => {
  it.each([
    // count, size, requested page -> page, pageCount, first, last
    [25, 10, 3, 3, 3, 21, 25],
    [25, 10, 1, 1, 3, 1, 10],
    [25, 20, 1, 1, 2, 1, 20],
    [25, "all", 1, 1, 1, 1, 25],
    [25, 10, 9, 3, 3, 21, 25], // lowered to the page count
    [20, 10, 2, 2, 2, 11, 20],
    [0, 10, 1, 1, 1, 0, 0],
    [0, "all", 1, 1, 1, 0, 0],
    [1, 20, 1, 1, 1, 1, 1],
  ] as const)("%d users, size %o, page %d", (count, size, req, page, pageCount, first, last) => {
    const v = paginate(count, size, req);
    expect([v.page, v.pageCount, v.first, v.last]).toEqual([page, pageCount, first, last]);
    expect(v.end - v.start).toBe(count === 0 ? 0 : last - first + 1);
  });
  it("reads as the list's line", () => {
    expect(paginationText(paginate(25, 10, 3), 25)).toBe("Showing 21 to 25 of 25 Users");
  });
});

describe("visibleUsers", () => {
  const rows = [
    { id: "sa", role: "SUPER_ADMIN", company_id: "comp-default" },
    { id: "a", role: "ADMIN", company_id: "WH-1" },
    { id: "b", role: "PICKER", company_id: "comp-of-wh1" },
    { id: "c", role: "PICKER", company_id: "WH-2" },
  ];
  const ids = (r: Array<{ id: string }>) => r.map((x) => x.id);
  it.each([
    ["SUPER_ADMIN", "WH-1", ["sa", "a", "b", "c"]],
    ["ADMIN", "WH-1", ["a"]], // the warehouse itself, not its companies
    ["ADMIN", null, ["a", "b", "c"]],
    [undefined, null, ["a", "b", "c"]],
  ])("viewer %o on %o", (role, wh, expected) => expect(ids(visibleUsers(rows, role, wh))).toEqual(expected));
});

describe("newUserCompany", () => {
  it.each([
    ["comp-1", "WH-1", "comp-1"],
    ["", "WH-1", "WH-1"],
    ["", null, "comp-default"],
  ])("chosen %o bound %o -> %o", (c, wh, out) => expect(newUserCompany(c, wh)).toBe(out));
});
