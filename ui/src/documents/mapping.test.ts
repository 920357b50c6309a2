import { describe, expect, it } from "vitest";
import { mapTemplateResult } from "./mapping.logic";
import type { ResultMap } from "./template.logic";

const NOW = new Date("2026-07-20T22:15:00Z"); // 1784585700000 ms: generated SKUs end "700000"
const map = (entries: [string, string | string[]][]): ResultMap => new Map(entries);

describe("mapTemplateResult headers", () => {
  it("keeps the defaults when nothing was read", () => {
    expect(mapTemplateResult(new Map(), NOW)).toEqual({
      consultant: "Unknown Consultant",
      orderNo: "N/A",
      invoiceNo: "N/A",
      customerRef: "N/A",
      orderDetails: "N/A",
      date: "2026-07-20",
      items: [],
    });
  });

  it("reads the canonical names", () => {
    const doc = mapTemplateResult(
      map([
        ["Consultant", "Jane Dube"],
        ["Order No", "ORD4411"],
        ["Invoice No", "INV-77"],
        ["Date", "Date: 5/3/2024"],
        ["Due Date", "30/3/2024"],
        ["Customer Reference", "C1234 AB12"],
        ["Order Details", "Tiles for site 4"],
        ["Invoice Total", "R 1.234,56"],
      ]),
      NOW,
    );
    expect(doc).toEqual({
      consultant: "Jane Dube",
      orderNo: "ORD4411",
      invoiceNo: "INV-77",
      customerRef: "C1234 AB12",
      orderDetails: "Tiles for site 4",
      date: "2024-03-05",
      invoiceTotal: 1234.56,
      items: [],
    });
  });

  it("reads the AI's field names by the words they contain", () => {
    const doc = mapTemplateResult(
      map([
        ["Invoice Number", "TI-9"],
        ["Order Details", "PO 55"],
        ["Date", "2024.3.5"],
        ["Supplier Name", "Karoo Tile Traders"],
        ["Grand Total", "1,234.50"],
      ]),
      NOW,
    );
    expect(doc).toMatchObject({
      invoiceNo: "TI-9",
      orderNo: "PO 55", // "order details" contains "order" and not "total"
      orderDetails: "PO 55",
      date: "2024-03-05",
      consultant: "Karoo Tile Traders",
      invoiceTotal: 1234.5,
    });
  });

  it.each([
    // name, header it feeds, header it must not feed
    ["invoice amount", null, "invoiceNo"], // neither a total nor an invoice number
    ["Total Invoice", "invoiceTotal", "invoiceNo"],
    ["order total", "invoiceTotal", "orderNo"],
    ["Line Item: Total", null, "invoiceTotal"],
    ["Product name", "consultant", null],
    ["Your Ref", "customerRef", null],
    ["Invoice No", "invoiceNo", "orderNo"],
  ])("%j", (name, feeds, notFeeds) => {
    const doc = mapTemplateResult(map([[name, "5"]]), NOW) as unknown as Record<string, unknown>;
    const defaults = mapTemplateResult(new Map(), NOW) as unknown as Record<string, unknown>;
    if (feeds) expect(doc[feeds]).toEqual(feeds === "invoiceTotal" ? 5 : "5");
    if (notFeeds) expect(doc[notFeeds]).toEqual(defaults[notFeeds]);
  });

  it("takes the first passing name in map order, even when its value is empty", () => {
    const doc = mapTemplateResult(
      map([
        ["Date", ""],
        ["Due Date", "1/2/2024"],
        ["Order Details", "details first"],
        ["Order No", "ORD1"],
      ]),
      NOW,
    );
    expect(doc.date).toBe("");
    expect(doc.orderNo).toBe("details first");
  });

  it("joins list values with single spaces for headers", () => {
    const doc = mapTemplateResult(map([["Consultant", ["Jane", "Dube"]]]), NOW);
    expect(doc.consultant).toBe("Jane Dube");
  });
});

describe("mapTemplateResult line items", () => {
  it("reads rows by column role and fills gaps", () => {
    const doc = mapTemplateResult(
      map([
        ["Code", ["T-1", "", "", "G-7"]],
        ["Description", ["Tiles", "Grout", "", ""]],
        ["Qty", ["0", "4", "", "2,5"]],
        ["Unit Price", ["", "", "", "10,00"]],
        ["Amount", ["30", "100,00", "", "99"]],
      ]),
      NOW,
    );
    expect(doc.items).toEqual([
      { sku: "T-1", desc: "Tiles", qty: 1, price: 30 }, // quantity "0" reads as 1
      { sku: "EXTRACT-700000-2", desc: "Grout", qty: 4, price: 25 }, // 100 / 4
      // row 3 has neither SKU nor description: dropped
      { sku: "G-7", desc: "Unknown Item", qty: 2.5, price: 10 }, // a unit price is never overwritten
    ]);
    // no name holds "total": no invoice total
    expect(doc.invoiceTotal).toBeUndefined();
  });

  it("counts rows by the longest list and reads missing cells as empty", () => {
    const doc = mapTemplateResult(
      map([
        ["SKU", ["A"]],
        ["Quantity", ["3", "4", "5"]],
        ["Description", ["one", "two"]],
      ]),
      NOW,
    );
    expect(doc.items).toEqual([
      { sku: "A", desc: "one", qty: 3, price: 0 },
      { sku: "EXTRACT-700000-2", desc: "two", qty: 4, price: 0 },
    ]);
  });

  it("with the canonical names reads the SKU from the first list, since every name contains 'item'", () => {
    const doc = mapTemplateResult(
      map([
        ["Line Item: Description", ["Floor tile", "Adhesive"]],
        ["Line Item: SKU", ["FT-1", "AD-2"]],
        ["Line Item: Quantity", ["2", "1"]],
        ["Line Item: Total", ["50", "80"]],
      ]),
      NOW,
    );
    expect(doc.items).toEqual([
      { sku: "Floor tile", desc: "Floor tile", qty: 2, price: 25 },
      { sku: "Adhesive", desc: "Adhesive", qty: 1, price: 80 },
    ]);
  });

  it("reads the line total from whichever of unit amount and total comes first", () => {
    const unitFirst = mapTemplateResult(
      map([
        ["Line Item: SKU", ["S"]],
        ["Line Item: Quantity", ["4"]],
        ["Line Item: Unit Amount", [""]],
        ["Line Item: Total", ["100"]],
      ]),
      NOW,
    );
    // the line total is the empty unit amount, so no price is derived
    expect(unitFirst.items).toEqual([{ sku: "S", desc: "Unknown Item", qty: 4, price: 0 }]);

    const totalFirst = mapTemplateResult(
      map([
        ["Line Item: SKU", ["S"]],
        ["Line Item: Quantity", ["4"]],
        ["Line Item: Total", ["100"]],
        ["Line Item: Unit Amount", [""]],
      ]),
      NOW,
    );
    expect(totalFirst.items).toEqual([{ sku: "S", desc: "Unknown Item", qty: 4, price: 25 }]);
  });

  it("derives no price from a total when the quantity is negative", () => {
    const doc = mapTemplateResult(
      map([
        ["SKU", ["R-1"]],
        ["Qty", ["-2"]],
        ["Total", ["40"]],
      ]),
      NOW,
    );
    expect(doc.items).toEqual([{ sku: "R-1", desc: "Unknown Item", qty: -2, price: 0 }]);
  });
});
