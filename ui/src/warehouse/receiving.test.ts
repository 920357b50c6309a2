import { describe, expect, it } from "vitest";
import {
  type ReceivingLine,
  applyReceivingScan,
  buildZpl,
  finaliseTexts,
  formatRand,
  isReceivedInFull,
  statusBadgeClass,
} from "./receiving.logic";

const line = (id: string, sku: string, expected: number, received: number | null = 0): ReceivingLine => ({
  id,
  sku,
  description: `desc ${id}`,
  quantity_expected: expected,
  quantity_received: received,
});

describe("buildZpl", () => {
  it("is a leading line break and eight lines, the last without a line break", () => {
    expect(buildZpl("PO-1700000000000", "Acme Tiles")).toBe(
      "\n^XA\n^PW800\n^FS\n^FT100,100^A0N,50,50^FDLarchet WMS^FS\n" +
        "^FT100,180^A0N,40,40^FDMaster PO: PO-1700000000000^FS\n" +
        "^FT100,240^A0N,30,30^FDSupplier: Acme Tiles^FS\n" +
        "^FT100,320^BY3,2,100^BCN,100,Y,N,N^FDPO-1700000000000^FS\n^XZ",
    );
  });

  it("puts the order id in the title line and the barcode, the supplier in its line", () => {
    const lines = buildZpl("X-9", "").split("\n");
    expect(lines).toHaveLength(9);
    expect(lines[0]).toBe("");
    expect(lines[5]).toBe("^FT100,180^A0N,40,40^FDMaster PO: X-9^FS");
    expect(lines[6]).toBe("^FT100,240^A0N,30,30^FDSupplier: ^FS");
    expect(lines[7]).toBe("^FT100,320^BY3,2,100^BCN,100,Y,N,N^FDX-9^FS");
  });
});

describe("formatRand", () => {
  it.each([
    [0, "R 0.00"],
    [null, "R 0.00"],
    [undefined, "R 0.00"],
    [1234.5, "R 1234.50"],
    [0.005, "R 0.01"],
    [-3, "R -3.00"],
    ["12.3", "R 12.30"],
    ["junk", "R 0.00"],
  ])("%s -> %s", (value, shown) => {
    expect(formatRand(value)).toBe(shown);
  });
});

describe("isReceivedInFull", () => {
  it.each([
    [2, 2, true],
    [2, 3, true],
    [2, 1, false],
    [0, 0, true],
    [1, null, false],
    [0, null, true],
  ])("expected %s, received %s -> %s", (expected, received, full) => {
    expect(isReceivedInFull({ quantity_expected: expected, quantity_received: received })).toBe(full);
  });
});

describe("applyReceivingScan", () => {
  it("ignores an empty or blank scan and changes nothing", () => {
    const lines = [line("a", "SKU-1", 2)];
    expect(applyReceivingScan(lines, "")).toEqual({ kind: "empty" });
    expect(applyReceivingScan(lines, "   ")).toEqual({ kind: "empty" });
    expect(lines[0].quantity_received).toBe(0);
  });

  it("raises the line by one until full, then refuses with the fully-received text", () => {
    const lines = [line("a", "SKU-1", 2, null)];
    expect(applyReceivingScan(lines, "SKU-1")).toMatchObject({ kind: "accepted", index: 0, received: 1 });
    expect(applyReceivingScan(lines, "SKU-1")).toMatchObject({ kind: "accepted", index: 0, received: 2 });
    expect(applyReceivingScan(lines, "SKU-1")).toEqual({
      kind: "full",
      code: "SKU-1",
      index: 0,
      message: "Item SKU-1 is already fully received!",
    });
    expect(lines[0].quantity_received).toBe(2);
  });

  it("refuses a line expecting nothing at once", () => {
    const lines = [line("a", "ZERO", 0)];
    expect(applyReceivingScan(lines, "ZERO")).toMatchObject({
      kind: "full",
      message: "Item ZERO is already fully received!",
    });
  });

  it("counts a repeated SKU against the first line only, and refuses once it is full", () => {
    const lines = [line("first", "DUP", 1), line("second", "DUP", 5)];
    expect(applyReceivingScan(lines, "DUP")).toMatchObject({ kind: "accepted", index: 0 });
    expect(applyReceivingScan(lines, "DUP")).toMatchObject({ kind: "full", index: 0 });
    expect(lines.map((l) => l.quantity_received)).toEqual([1, 0]);
  });

  it("trims the scan but never the stored SKU, and matches case exactly", () => {
    const lines = [line("a", "ABC", 3), line("b", " PAD ", 3)];
    expect(applyReceivingScan(lines, "  ABC \t")).toMatchObject({ kind: "accepted", code: "ABC" });
    expect(applyReceivingScan(lines, "abc")).toEqual({
      kind: "unknown",
      code: "abc",
      message: "Scanned item abc is NOT on this PO!",
    });
    expect(applyReceivingScan(lines, " PAD ")).toMatchObject({ kind: "unknown", code: "PAD" });
    expect(lines.map((l) => l.quantity_received)).toEqual([1, 0]);
  });
});

describe("finaliseTexts", () => {
  it("is perfect only when every line is full", () => {
    expect(finaliseTexts([line("a", "A", 2, 2), line("b", "B", 0, 0)]).audit).toBe(
      "Finalized perfectly - Sent to Staging",
    );
    const short = finaliseTexts([line("a", "A", 2, 2), line("b", "B", 3, 2)]);
    expect(short.audit).toBe("Finalized with Discrepancies - Backorders generated");
    expect(short.confirm).toBe("Some items are missing! This will automatically generate Backorders. Proceed?");
    expect(short.done).toBe("PO Finalized. Discrepancy report / Backorders generated!");
  });
});

describe("statusBadgeClass", () => {
  it.each([
    ["PENDING", "badge badge-pending"],
    ["STAGED", "badge badge-staged"],
    [null, "badge"],
    ["x y", "badge"],
  ])("%s -> %s", (status, cls) => {
    expect(statusBadgeClass(status)).toBe(cls);
  });
});
