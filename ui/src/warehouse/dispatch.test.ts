import { describe, expect, it } from "vitest";
import {
  type DispatchItem,
  applyDispatchScan,
  isLoaded,
  isShown,
  needsPartialWarning,
  parseStagingBin,
  toDispatchItems,
} from "./dispatch.logic";

describe("parseStagingBin", () => {
  it.each([
    ["Generated Master PO with 2 items. Staging Bin: BIN-A1", "BIN-A1"],
    ["Generated Master PO with 2 items. Staging Bin:BIN-A1", "BIN-A1"],
    ["Generated Master PO with 2 items. Staging Bin:   Bay 4 Left", "Bay 4 Left"],
    ["Staging Bin: BIN-7\nsecond line", "BIN-7"],
    ["Generated Master PO with 2 items. Staging Bin:", "UNASSIGNED"],
    ["Generated Master PO with 2 items. Staging Bin:   ", "UNASSIGNED"],
    ["Staging Bin: \nBIN-NEXT-LINE", "UNASSIGNED"],
    ["staging bin: lower", "UNASSIGNED"],
    ["Staging Bin without colon", "UNASSIGNED"],
    [null, "UNASSIGNED"],
    [undefined, "UNASSIGNED"],
  ])("%j -> %s", (details, bin) => {
    expect(parseStagingBin(details)).toBe(bin);
  });
});

const item = (id: string, sku: string, received: number | null, dispatched: number | null = 0): DispatchItem =>
  toDispatchItems([{ id, sku, description: null, quantity_received: received, quantity_dispatched: dispatched }])[0];

describe("loaded and shown", () => {
  it("starts each count from the stored dispatched quantity, 0 when none", () => {
    expect(item("a", "A", 3, 2).dispatched).toBe(2);
    expect(item("a", "A", 3, null).dispatched).toBe(0);
  });

  it.each([
    [3, 0, true, false],
    [3, 3, true, true],
    [3, 4, true, true],
    [0, 0, false, true],
    [null, 0, false, true],
    [-1, 0, false, true],
  ])("received %s, dispatched %s -> shown %s, loaded %s", (received, dispatched, shown, loaded) => {
    const i = item("a", "A", received, dispatched);
    expect(isShown(i)).toBe(shown);
    expect(isLoaded(i)).toBe(loaded);
  });

  it("warns of a partial dispatch only for a shown item that is short", () => {
    expect(needsPartialWarning([item("a", "A", 0), item("b", "B", 2, 2)])).toBe(false);
    expect(needsPartialWarning([item("a", "A", 2, 1)])).toBe(true);
    expect(needsPartialWarning([])).toBe(false);
  });
});

describe("applyDispatchScan", () => {
  it("loads up to the received count, then refuses as fully loaded", () => {
    const items = [item("a", "SKU-1", 2)];
    expect(applyDispatchScan(items, " SKU-1 ")).toEqual({ kind: "accepted", code: "SKU-1", index: 0 });
    expect(applyDispatchScan(items, "SKU-1")).toMatchObject({ kind: "accepted" });
    expect(applyDispatchScan(items, "SKU-1")).toEqual({
      kind: "full",
      code: "SKU-1",
      index: 0,
      message: "Item SKU-1 is already fully loaded!",
    });
    expect(items[0].dispatched).toBe(2);
  });

  it("refuses an item with nothing received, even though it is not shown", () => {
    const items = [item("a", "NONE", 0), item("b", "NONE", 4)];
    expect(applyDispatchScan(items, "NONE")).toMatchObject({ kind: "full", index: 0 });
    expect(items.map((i) => i.dispatched)).toEqual([0, 0]);
  });

  it("counts a repeated SKU against the first item only", () => {
    const items = [item("a", "DUP", 1), item("b", "DUP", 3)];
    expect(applyDispatchScan(items, "DUP")).toMatchObject({ kind: "accepted", index: 0 });
    expect(applyDispatchScan(items, "DUP")).toMatchObject({ kind: "full", index: 0 });
    expect(items.map((i) => i.dispatched)).toEqual([1, 0]);
  });

  it("names an unknown or differently cased code, and ignores an empty one", () => {
    const items = [item("a", "abc", 1)];
    expect(applyDispatchScan(items, "ABC")).toEqual({
      kind: "unknown",
      code: "ABC",
      message: "Scanned item ABC is NOT on this PO!",
    });
    expect(applyDispatchScan(items, "  ")).toEqual({ kind: "empty" });
    expect(items[0].dispatched).toBe(0);
  });
});
