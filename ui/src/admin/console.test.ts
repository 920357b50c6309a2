import { describe, expect, it } from "vitest";
import {
  bindDoneMessage,
  bindingControls,
  broadcastValues,
  checkCompany,
  checkWarehouse,
  healthRow,
  isOnline,
  maskKey,
  nextTax,
  parseUtc,
  preselectedWarehouse,
  pushFraction,
  queueDepthText,
  settingsLikePattern,
  storedApiKeys,
  unbindConfirmed,
  warehouseNameOf,
  warehouseSettings,
  type Warehouse,
} from "./console.logic";

const wh = (id: string, name: string): Warehouse => ({ id, name, location: null });

describe("the binding list", () => {
  const list = [wh("WH-2", "Alpha"), wh("WH-1", "Bravo")];
  it.each([
    ["unbound: the first listed warehouse", null, list, "WH-2"],
    ["bound: the bound one", "WH-1", list, "WH-1"],
    ["bound to a warehouse no longer listed: none", "WH-9", list, null],
    ["unbound with no warehouses: none", null, [], null],
  ])("%s", (_name, bound, warehouses, expected) => {
    expect(preselectedWarehouse(warehouses, bound)).toBe(expected);
  });

  it("shows one of the two buttons and locks the list while bound", () => {
    expect(bindingControls("WH-1")).toEqual({ showBind: false, showUnbind: true, listDisabled: true });
    expect(bindingControls(null)).toEqual({ showBind: true, showUnbind: false, listDisabled: false });
  });
});

describe("bind", () => {
  it("takes the warehouse's settings without its prefix, and never those of a warehouse whose id only starts alike", () => {
    const cloudRows = [
      { key: "WH-1_smtp_server", value: "mail.one" },
      { key: "WH-1_terminal_name", value: "Desk 1" },
      { key: "WH-10_smtp_server", value: "mail.ten" },
      { key: "WH-1Xsmtp_server", value: "LIKE's _ matches any character" },
      { key: "smtp_server", value: "unprefixed" },
      { key: "WH-1_", value: "empty local key" },
    ];
    expect(settingsLikePattern("WH-1")).toBe("WH-1_%");
    expect(warehouseSettings(cloudRows, "WH-1")).toEqual([
      { key: "smtp_server", value: "mail.one" },
      { key: "terminal_name", value: "Desk 1" },
      { key: "", value: "empty local key" },
    ]);
    expect(warehouseSettings(cloudRows, "WH-10")).toEqual([{ key: "smtp_server", value: "mail.ten" }]);
  });

  it("reports the counts in the alert", () => {
    expect(bindDoneMessage("WH-1", 3, 0)).toBe(
      "Terminal successfully bound to warehouse: WH-1.\n\nSynced 3 users and 0 settings successfully! The app will now reload.",
    );
  });
});

describe("unbind", () => {
  it.each([
    ["DELETE ALL DATA", true],
    ["delete all data", false],
    [" DELETE ALL DATA", false],
    ["DELETE ALL DATA ", false],
    ["DELETE  ALL DATA", false],
    ["", false],
    [null, false],
  ])("%j -> %s", (answer, ok) => expect(unbindConfirmed(answer)).toBe(ok));
});

describe("heartbeat age", () => {
  const now = new Date("2026-12-15T12:00:00Z");
  it.each([
    ["4 minutes ago", "2026-12-15 11:56:00", true],
    ["6 minutes ago", "2026-12-15 11:54:00", false],
    ["exactly 5 minutes ago", "2026-12-15 11:55:00", false],
    ["4m59s ago", "2026-12-15 11:55:01", true],
    ["ISO with Z", "2026-12-15T11:58:00Z", true],
    ["ISO with an offset (13:58 at +02:00 is 11:58 UTC)", "2026-12-15T13:58:00+02:00", true],
    ["a local-looking time is still UTC (13:58 read as UTC is in the future, so fresh)", "2026-12-15 13:58:00", true],
    ["yesterday", "2026-12-14 11:58:00", false],
    ["empty", "", false],
    ["null", null, false],
    ["garbage", "last tuesday", false],
  ])("%s", (_name, lastSeen, online) => expect(isOnline(lastSeen, now)).toBe(online));

  it("reads a zone-less time as UTC", () => {
    expect(parseUtc("2026-12-15 11:56:00")?.toISOString()).toBe("2026-12-15T11:56:00.000Z");
    expect(parseUtc("2026-12-15 11:56")?.toISOString()).toBe("2026-12-15T11:56:00.000Z");
    expect(parseUtc("2026-02-30 11:56:00")).toBeNull();
  });

  it("shows the warehouse name, else its id, and the time in local text", () => {
    const local = (d: Date) => "local:" + d.toISOString();
    expect(
      healthRow(
        { id: "Desk 1", warehouse_id: "WH-1", wh_name: "Main", version: "1.1.99", last_seen: "2026-12-15 11:59:00" },
        now,
        local,
      ),
    ).toEqual({
      id: "Desk 1",
      warehouse: "Main",
      version: "1.1.99",
      lastSeen: "local:2026-12-15T11:59:00.000Z",
      online: true,
      queue: "",
      endpoint: "",
    });
    const unbound = healthRow(
      { id: "unbound-terminal", warehouse_id: "none", wh_name: null, version: "1.1.99", last_seen: "garbled" },
      now,
      local,
    );
    expect([unbound.warehouse, unbound.lastSeen, unbound.online]).toEqual(["none", "garbled", false]);
  });

  it.each([
    ["https://cloud-b.example.co.za:8443/api.php", "cloud-b.example.co.za:8443"],
    ["http://127.0.0.1:8787", "127.0.0.1:8787"],
    ["not a url", "not a url"],
    [null, ""],
    ["", ""],
  ])("shows the endpoint %o as %o", (endpoint, shown) => {
    expect(healthRow({ id: "Desk 1", last_seen: "2026-12-15 11:59:00", endpoint }, now, String).endpoint).toBe(shown);
  });
});

describe("settings the console writes", () => {
  it("broadcasts three trimmed values in order, empty allowed", () => {
    expect(broadcastValues(" 1.1.78 ", "", "sig'); DROP TABLE Users;--")).toEqual([
      { key: "update_version", value: "1.1.78" },
      { key: "update_url", value: "" },
      { key: "update_sig", value: "sig'); DROP TABLE Users;--" },
    ]);
  });

  it("finds stored keys", () => {
    expect(
      storedApiKeys([
        { key: "openai_api_key", value: "sk-abc" },
        { key: "gemini_api_key", value: null },
        { key: "smtp_pass", value: "secret" },
      ]),
    ).toEqual({ openai_api_key: "sk-abc" });
  });

  it.each([
    ["", ""],
    ["sk-short", "••••••••"],
    ["sk-proj-0123456789abcdefWXYZ", "sk-p…WXYZ"],
    ["AIzaSyD-0123456789abcdef-kLmN", "AIza…kLmN"],
  ])("masks %j as %j", (key, masked) => expect(maskKey(key)).toBe(masked));
});

describe("warehouses and companies", () => {
  it.each([
    ["Inclusive", "Exclusive"],
    ["Exclusive", "Inclusive"],
    ["", "Exclusive"],
    [null, "Exclusive"],
    ["Something else", "Inclusive"],
  ])("tax %j toggles to %j", (from, to) => expect(nextTax(from)).toBe(to));

  it("names a company's warehouse, or Unassigned when it is gone or never set", () => {
    const list = [wh("WH-1", "Main")];
    expect(warehouseNameOf(list, "WH-1")).toBe("Main");
    expect(warehouseNameOf(list, "WH-2")).toBe("Unassigned");
    expect(warehouseNameOf(list, "")).toBe("Unassigned");
  });

  it("requires the fields the forms name", () => {
    expect(checkWarehouse("WH-1", "Main")).toEqual({ ok: true });
    expect(checkWarehouse("WH-1", "")).toEqual({ ok: false, message: "Warehouse ID and Name are required." });
    expect(checkCompany("T-1", "Acme", "")).toEqual({
      ok: false,
      message: "Tenant ID, Name, and Warehouse assignment are required.",
    });
    expect(checkCompany("T-1", "Acme", "WH-1")).toEqual({ ok: true });
  });
});

describe("push progress", () => {
  it("moves on with each line, never full before the end", () => {
    expect(pushFraction(0, false)).toBe(0);
    expect(pushFraction(3, false)).toBe(3 / 8);
    expect(pushFraction(12, false)).toBe(7 / 8);
    expect(pushFraction(5, true)).toBe(1);
  });
});

describe("the outbox beside a terminal's health dot", () => {
  const now = new Date("2026-12-17T10:30:00Z");
  it.each([
    [12, 0, "2026-12-17 10:26:00", "12 waiting, oldest 4 min"],
    [1, 0, "2026-12-17 10:29:59", "1 waiting, oldest 0 min"],
    [3, 2, "2026-12-17 09:30:00", "3 waiting, oldest 60 min, 2 failed"],
    [0, 1, null, "1 failed"],
    [0, 0, null, ""],
    // A terminal older than the columns reports nothing.
    [null, null, null, ""],
    [5, 0, null, "5 waiting"],
  ])("%s waiting, %s failed, oldest %s: %j", (pending, failed, oldest, shown) => {
    expect(queueDepthText(pending, failed, oldest, now)).toBe(shown);
  });
});
