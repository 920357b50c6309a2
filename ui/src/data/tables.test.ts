import { describe, expect, it } from "vitest";
import {
  CLOUD_TABLES_HEAD,
  CLOUD_TABLES_TAIL,
  COMPANY_COLUMNS,
  CREATE_USERS,
  HEALTH_COLUMNS,
  USER_COLUMNS as CLOUD_USER_COLUMNS,
} from "./cloudSchema";
import { TABLES, localAddColumn, missingLocalColumns, pushColumns, table } from "./tables";
import { USER_COLUMNS } from "./users";

/** Splits on the commas outside parentheses. */
function topLevel(list: string): string[] {
  const out: string[] = [];
  let depth = 0;
  let cur = "";
  for (const ch of list) {
    if (ch === "(") depth++;
    if (ch === ")") depth--;
    if (ch === "," && depth === 0) {
      out.push(cur.trim());
      cur = "";
    } else cur += ch;
  }
  if (cur.trim()) out.push(cur.trim());
  return out;
}

/** table -> column -> definition, and each CREATE's column order, as the endpoint's schema pass states them. */
function cloudSchema(): { defs: Map<string, Map<string, string>>; order: Map<string, string[]> } {
  const defs = new Map<string, Map<string, string>>();
  const order = new Map<string, string[]>();
  // An added column may leave out the UNIQUE of its CREATE form (an older endpoint may hold duplicates).
  const put = (t: string, col: string, def: string, added: boolean) => {
    const cols = defs.get(t) ?? new Map<string, string>();
    const before = cols.get(col);
    if (before === undefined) {
      cols.set(col, def);
    } else if (!added || before.replace(/ UNIQUE\b/, "") !== def.replace(/ UNIQUE\b/, "")) {
      throw new Error(`${t}.${col} is stated twice: ${before} / ${def}`);
    }
    defs.set(t, cols);
  };
  const statements = [
    ...CLOUD_TABLES_HEAD,
    ...HEALTH_COLUMNS,
    ...COMPANY_COLUMNS,
    CREATE_USERS,
    ...CLOUD_USER_COLUMNS,
    ...CLOUD_TABLES_TAIL,
  ];
  for (const sql of statements) {
    const create = /^CREATE TABLE IF NOT EXISTS (\w+) \((.*)\)$/s.exec(sql);
    const add = /^ALTER TABLE (\w+) ADD COLUMN `?(\w+)`? (.*)$/s.exec(sql);
    if (create) {
      const names: string[] = [];
      for (const item of topLevel(create[2])) {
        if (item.startsWith("PRIMARY KEY")) continue;
        const m = /^`?(\w+)`? (.*)$/s.exec(item);
        if (!m) throw new Error("unreadable column: " + item);
        names.push(m[1]);
        put(create[1], m[1], m[2], false);
      }
      order.set(create[1], names);
    } else if (add) {
      put(add[1], add[2], add[3], true);
    } else {
      throw new Error("not a schema statement: " + sql);
    }
  }
  return { defs, order };
}

describe("the table declaration", () => {
  it("says what the endpoint's schema pass creates, column for column", () => {
    const { defs } = cloudSchema();
    const declared = new Map(
      TABLES.filter((t) => t.cloud).map((t) => [
        t.name,
        new Map(t.columns.filter((c) => c.cloud !== null).map((c) => [c.name, c.cloud as string])),
      ]),
    );
    expect(defs).toEqual(declared);
  });

  it("lists a table's endpoint columns in the order its CREATE gives them, added columns last", () => {
    const { order } = cloudSchema();
    for (const t of TABLES.filter((x) => x.cloud)) {
      const declared = t.columns.filter((c) => c.cloud !== null).map((c) => c.name);
      expect(declared.slice(0, order.get(t.name)?.length), t.name).toEqual(order.get(t.name));
    }
  });

  it("gives the full push the users' columns every other Users statement lists", () => {
    expect(pushColumns("Users")).toEqual([...USER_COLUMNS]);
    expect(pushColumns("Locations")).toEqual(["id", "company_id", "description", "created_at"]);
    expect(pushColumns("SystemSettings")).toEqual(["key", "value"]);
  });

  it("adds what an older store lacks in the order older stores got it, without constraints SQLite refuses", () => {
    const users = table("Users");
    const afterMigration = ["id", "name", "role", "pin", "barcode", "created_at", "updated_at", "_sync_status"];
    expect(missingLocalColumns(users, afterMigration).map((c) => localAddColumn(users, c))).toEqual([
      "ALTER TABLE Users ADD COLUMN company_id TEXT",
      "ALTER TABLE Users ADD COLUMN scan_format TEXT DEFAULT 'combined'",
      "ALTER TABLE Users ADD COLUMN username TEXT",
      "ALTER TABLE Users ADD COLUMN surname TEXT",
      "ALTER TABLE Users ADD COLUMN email TEXT",
      "ALTER TABLE Users ADD COLUMN permissions TEXT",
    ]);
    const companies = table("Companies");
    expect(
      missingLocalColumns(companies, ["id", "name", "details", "created_at"]).map((c) => localAddColumn(companies, c)),
    ).toEqual([
      "ALTER TABLE Companies ADD COLUMN warehouse_id TEXT",
      "ALTER TABLE Companies ADD COLUMN tax_setting TEXT DEFAULT 'Inclusive'",
    ]);
    const warehouses = table("Warehouses");
    expect(localAddColumn(warehouses, warehouses.columns[1])).toBe("ALTER TABLE Warehouses ADD COLUMN name TEXT");
  });
});
