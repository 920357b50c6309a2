// Warehouses and Companies, here and as the endpoint holds them.
import { cloudQuery } from "../cloud";
import { select, writeThrough } from "../store";

export interface Warehouse {
  id: string;
  name: string | null;
  location: string | null;
  created_at?: string | null;
}

export interface Company {
  id: string;
  warehouse_id: string | null;
  name: string | null;
  details: string | null;
  tax_setting: string | null;
  created_at?: string | null;
}

export interface Statement {
  sql: string;
  values: unknown[];
}

type Row = Record<string, unknown>;

/** Absent (undefined or null) as empty text; anything else as it came. */
const orEmpty = (v: unknown): unknown => (v === undefined || v === null ? "" : v);
const orDefault = (v: unknown, d: unknown): unknown => (v === undefined || v === null ? d : v);

/** The local copy of a warehouse pulled from the cloud. */
export function warehouseUpsert(row: Row, nowIso: string): Statement {
  return {
    sql: "INSERT OR REPLACE INTO Warehouses (id, name, location, created_at) VALUES ($1, $2, $3, $4)",
    values: [row.id, row.name, orEmpty(row.location), orDefault(row.created_at, nowIso)],
  };
}

/** The local copy of a company pulled from the cloud. */
export function companyUpsert(row: Row, nowIso: string): Statement {
  return {
    sql: "INSERT OR REPLACE INTO Companies (id, warehouse_id, name, details, tax_setting, created_at) VALUES ($1, $2, $3, $4, $5, $6)",
    values: [
      row.id,
      orEmpty(row.warehouse_id),
      row.name,
      orEmpty(row.details),
      orDefault(row.tax_setting, "Inclusive"),
      orDefault(row.created_at, nowIso),
    ],
  };
}

export function cloudWarehouses(): Promise<Row[]> {
  return cloudQuery("SELECT * FROM Warehouses ORDER BY name ASC");
}

export function cloudCompanies(): Promise<Row[]> {
  return cloudQuery("SELECT * FROM Companies ORDER BY name ASC");
}

export async function storePulledWarehouse(row: Row, nowIso: string): Promise<void> {
  const s = warehouseUpsert(row, nowIso);
  await writeThrough(s.sql, s.values);
}

export async function storePulledCompany(row: Row, nowIso: string): Promise<void> {
  const s = companyUpsert(row, nowIso);
  await writeThrough(s.sql, s.values);
}

export function warehousesByName(): Promise<Warehouse[]> {
  return select<Warehouse>("SELECT * FROM Warehouses ORDER BY name ASC");
}

export function companiesByName<T = Company>(): Promise<T[]> {
  return select<T>("SELECT * FROM Companies ORDER BY name ASC");
}

/** The company's stored tax setting; null when the company or its value is absent. */
export async function taxSetting(companyId: string): Promise<unknown> {
  const rows = await select<{ tax_setting: unknown }>("SELECT tax_setting FROM Companies WHERE id = $1", [companyId]);
  return rows[0]?.tax_setting ?? null;
}

export async function addWarehouse(id: string, name: string, location: string): Promise<void> {
  await writeThrough("INSERT INTO Warehouses (id, name, location) VALUES ($1, $2, $3)", [id, name, location]);
}

export async function updateWarehouse(id: string, name: string, location: string): Promise<void> {
  await writeThrough("UPDATE Warehouses SET name = $1, location = $2 WHERE id = $3", [name, location, id]);
}

export async function deleteWarehouse(id: string): Promise<void> {
  await writeThrough("DELETE FROM Warehouses WHERE id = $1", [id]);
}

export async function addCompany(id: string, warehouseId: unknown, name: string, tax: string): Promise<void> {
  await writeThrough("INSERT INTO Companies (id, warehouse_id, name, tax_setting) VALUES ($1, $2, $3, $4)", [
    id,
    warehouseId,
    name,
    tax,
  ]);
}

export async function setTaxSetting(id: string, tax: string): Promise<void> {
  await writeThrough("UPDATE Companies SET tax_setting = $1 WHERE id = $2", [tax, id]);
}

export async function updateCompany(id: string, name: string, details: string): Promise<void> {
  await writeThrough("UPDATE Companies SET name = $1, details = $2 WHERE id = $3", [name, details, id]);
}

export async function deleteCompany(id: string): Promise<void> {
  await writeThrough("DELETE FROM Companies WHERE id = $1", [id]);
}
