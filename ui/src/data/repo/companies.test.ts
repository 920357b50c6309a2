import { describe, expect, it } from "vitest";
import { companyUpsert, warehouseUpsert } from "./companies";

const NOW_ISO = "2026-12-15T07:30:00.000Z";

describe("pulled rows as stored locally", () => {
  it("fills an absent location and time, keeps present ones", () => {
    expect(warehouseUpsert({ id: "WH-1", name: "Main" }, NOW_ISO).values).toEqual(["WH-1", "Main", "", NOW_ISO]);
    expect(
      warehouseUpsert({ id: "WH-2", name: "Dock", location: "Durban", created_at: "2026-01-01 10:00:00" }, NOW_ISO)
        .values,
    ).toEqual(["WH-2", "Dock", "Durban", "2026-01-01 10:00:00"]);
  });

  it("gives a company empty warehouse and details and the Inclusive default, but keeps Exclusive", () => {
    const s = companyUpsert({ id: "T-1", name: "Acme", warehouse_id: null, details: null, tax_setting: null }, NOW_ISO);
    expect(s.sql).toBe(
      "INSERT OR REPLACE INTO Companies (id, warehouse_id, name, details, tax_setting, created_at) VALUES ($1, $2, $3, $4, $5, $6)",
    );
    expect(s.values).toEqual(["T-1", "", "Acme", "", "Inclusive", NOW_ISO]);
    expect(companyUpsert({ id: "T-2", name: "B", tax_setting: "Exclusive" }, NOW_ISO).values[4]).toBe("Exclusive");
  });
});
