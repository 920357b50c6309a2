import { describe, expect, it } from "vitest";
import {
  claimTakeable,
  KeyedLock,
  batchLists,
  draftBillPayload,
  groupsOf,
  guardsInvoice,
  invoiceFields,
  taxSettingOf,
} from "./queue.logic";

describe("batch lists", () => {
  it("reads absent lists as empty and fails on text that is not JSON", () => {
    expect(batchLists({ single_page_paths: '["/a/page_1.pdf"]', combined_emails: null })).toEqual({
      pages: ["/a/page_1.pdf"],
      combined: [],
      single: [],
      companyIds: [],
    });
    expect(() => batchLists({ company_ids: "[c-1" })).toThrow(SyntaxError);
  });

  it("groups seven pages as three, three and one, in page order", () => {
    expect(groupsOf([1, 2, 3, 4, 5, 6, 7], 3)).toEqual([[1, 2, 3], [4, 5, 6], [7]]);
    expect(groupsOf([], 3)).toEqual([]);
  });
});

describe("what is pushed for an extracted invoice", () => {
  const now = new Date("2026-12-15T23:30:00Z");

  it("fills the gaps: N/A numbers, total 0 when not a number, today's UTC date, no order", () => {
    expect(invoiceFields({ isValidInvoice: true, invoiceTotal: "R 99" }, now)).toEqual({
      invoiceNo: "N/A",
      total: 0,
      consultant: "N/A",
      date: "2026-12-15",
      order: null,
    });
    expect(
      invoiceFields(
        { invoiceNo: "INV-7", invoiceTotal: 105.5, consultant: "J Doe", date: "2026-07-20", orderNo: "PO9" },
        now,
      ),
    ).toEqual({ invoiceNo: "INV-7", total: 105.5, consultant: "J Doe", date: "2026-07-20", order: "PO9" });
    expect(invoiceFields({ invoiceTotal: "1234.50" }, now).total).toBe(1234.5);
  });

  it.each([
    ["INV-7", true],
    ["N/A", false],
    ["-", false],
    ["", false],
  ])("invoice number %j is guarded: %s", (no, guarded) => {
    expect(guardsInvoice(no)).toBe(guarded);
  });

  it("builds the draft bill: one summary line, markers sent as null", () => {
    const f = { invoiceNo: "N/A", total: 12.5, consultant: "N/A", date: "2026-12-15", order: "-" };
    expect(draftBillPayload(f, "Acme Ltd", "/s/page_1.pdf", "c-1", "Exclusive")).toEqual({
      items: [{ sku: "OCR-SUMMARY", desc: "N/A", qty: 1, price: 12.5 }],
      image_path: "/s/page_1.pdf",
      supplier_name: "Acme Ltd",
      invoice_number: null,
      order_details: null,
      date: "2026-12-15",
      target_company: "c-1",
      line_amount_type: "Exclusive",
    });
    expect(draftBillPayload({ ...f, invoiceNo: "INV-7", order: "PO9" }, "A", "/p", "c", "Inclusive")).toMatchObject({
      invoice_number: "INV-7",
      order_details: "PO9",
    });
    expect(taxSettingOf("")).toBe("Inclusive");
    expect(taxSettingOf(null)).toBe("Inclusive");
    expect(taxSettingOf("NoTax")).toBe("NoTax");
  });
});

describe("KeyedLock", () => {
  const tick = () => new Promise((r) => setTimeout(r, 1));

  it("runs tasks of one key one after another and of different keys side by side", async () => {
    const lock = new KeyedLock();
    const events: string[] = [];
    const task = (name: string) => async () => {
      events.push(name + ">");
      await tick();
      await tick();
      events.push("<" + name);
    };
    await Promise.all([lock.run("a", task("a1")), lock.run("b", task("b1")), lock.run("a", task("a2"))]);
    expect(events.indexOf("a2>")).toBeGreaterThan(events.indexOf("<a1"));
    expect(events.indexOf("b1>")).toBeLessThan(events.indexOf("<a1"));
    expect(lock.size).toBe(0);
  });

  it("goes on with the next task after a failure and hands the failure to its caller", async () => {
    const lock = new KeyedLock();
    const first = lock.run("k", async () => {
      throw new Error("push failed");
    });
    const second = lock.run("k", async () => "pushed");
    await expect(first).rejects.toThrow("push failed");
    await expect(second).resolves.toBe("pushed");
  });
});

describe("taking over a claim left by a station that stopped", () => {
  it.each([
    [
      "claimed by me a moment ago",
      { status: "claimed", terminal_id: "me", claimed_at: "2026-12-17 10:00:00" },
      "2026-12-17 10:00:05",
      true,
    ],
    [
      "claimed by another 10 min 1 s ago",
      { status: "claimed", terminal_id: "b", claimed_at: "2026-12-17 09:49:59" },
      "2026-12-17 10:00:00",
      true,
    ],
    [
      "claimed by another exactly 10 min ago",
      { status: "claimed", terminal_id: "b", claimed_at: "2026-12-17 09:50:00" },
      "2026-12-17 10:00:00",
      false,
    ],
    [
      "claimed by another 2 min ago",
      { status: "claimed", terminal_id: "b", claimed_at: "2026-12-17 09:58:00" },
      "2026-12-17 10:00:00",
      false,
    ],
    [
      "pushed long ago",
      { status: "pushed", terminal_id: "b", claimed_at: "2026-12-01 09:00:00" },
      "2026-12-17 10:00:00",
      false,
    ],
    [
      "pushed by me",
      { status: "pushed", terminal_id: "me", claimed_at: "2026-12-17 09:59:00" },
      "2026-12-17 10:00:00",
      false,
    ],
    ["unreadable times", { status: "claimed", terminal_id: "b", claimed_at: "garbled" }, "2026-12-17 10:00:00", false],
  ])("%s: %s", (_name, claim, now, takeable) => {
    expect(claimTakeable(claim, now, "me")).toBe(takeable);
  });
});
