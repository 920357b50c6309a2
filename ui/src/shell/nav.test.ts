import { describe, expect, it } from "vitest";
import { DEFAULT_PERMISSIONS } from "../data/users";
import { effectivePermissions, parsePermissions, shownTokens } from "./nav.logic";

describe("parsePermissions", () => {
  it.each([
    ["inbound,outbound", ["inbound", "outbound"]],
    [" Metrics , ,SETTINGS,", ["metrics", "settings"]],
    ["", []],
    [null, []],
    ["  ,  ", []],
    ["bogus, super", ["bogus", "super"]],
  ])("%o -> %o", (text, list) => expect(parsePermissions(text)).toEqual(list));
});

describe("effectivePermissions", () => {
  it.each([
    ["", DEFAULT_PERMISSIONS],
    ["   ", DEFAULT_PERMISSIONS],
    [null, DEFAULT_PERMISSIONS],
    ["metrics", "metrics"],
    [" ,", " ,"], // not blank: it parses to nothing and the user sees no button
  ])("%o -> %o", (text, eff) => expect(effectivePermissions(text)).toBe(eff));
});

describe("shownTokens", () => {
  it("keeps token order, not the user's order, and drops unknown tokens", () => {
    expect(shownTokens(["templates", "super", "nope", "inbound", "metrics"])).toEqual([
      "inbound",
      "metrics",
      "super",
      "templates",
    ]);
  });
  it("the default set opens on inbound and shows six buttons", () => {
    const shown = shownTokens(parsePermissions(DEFAULT_PERMISSIONS));
    expect(shown).toEqual(["inbound", "outbound", "scanner", "metrics", "settings", "templates"]);
  });
  it("only unknown tokens show nothing", () => expect(shownTokens(["admin", "all"])).toEqual([]));
});
