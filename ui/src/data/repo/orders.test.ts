import { describe, expect, it } from "vitest";
import { masterOrderStatements } from "./orders";

describe("masterOrderStatements", () => {
  it("writes the order, each line with a price of 0, then the audit entry naming the bin", () => {
    let n = 0;
    const lines = [
      { sku: "A1", desc: "Tape", qty: 4, price: 9.5 },
      { sku: "B2", desc: "Wrap", qty: 1, price: 20 },
    ];
    const st = masterOrderStatements("KZN20417", "John Smith", lines, "BIN-A1", "u-7", {
      reference: "REF-42",
      itemId: () => "item-" + n++,
      logId: "log-1",
    });
    expect(st.map((s) => s.sql.split(" (")[0])).toEqual([
      "INSERT INTO MasterOrders",
      "INSERT INTO OrderItems",
      "INSERT INTO OrderItems",
      "INSERT INTO AuditLogs",
    ]);
    expect(st[0].values).toEqual(["KZN20417", "REF-42", "John Smith", "PENDING", 0]);
    expect(st[1].values).toEqual(["item-0", "KZN20417", "A1", "Tape", 4, 0]);
    expect(st[2].values).toEqual(["item-1", "KZN20417", "B2", "Wrap", 1, 0]);
    expect(st[3].values).toEqual([
      "log-1",
      "u-7",
      "CREATE",
      "MasterOrder",
      "KZN20417",
      "Generated Master PO with 2 items. Staging Bin: BIN-A1",
    ]);
  });
});
