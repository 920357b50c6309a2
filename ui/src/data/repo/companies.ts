// Warehouses and Companies.
import { select } from "../store";

export function companiesByName<T>(): Promise<T[]> {
  return select<T>("SELECT * FROM Companies ORDER BY name ASC");
}

/** The company's stored tax setting; null when the company or its value is absent. */
export async function taxSetting(companyId: string): Promise<unknown> {
  const rows = await select<{ tax_setting: unknown }>("SELECT tax_setting FROM Companies WHERE id = $1", [companyId]);
  return rows[0]?.tax_setting ?? null;
}
