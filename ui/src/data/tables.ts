// Every table, declared once: its columns with their local (SQLite) and
// endpoint (MySQL) definitions. The start-up pass creates and completes the
// local tables from it, the full push takes its column lists from it, and
// tests hold the endpoint's schema statements and a fresh store against it.
// Pure: no store, no bridge.

export interface ColumnDecl {
  name: string;
  /** The SQLite definition after the name; null: the column exists at the endpoint only. */
  local: string | null;
  /** The MySQL definition after the name; null: the column is this terminal's alone. */
  cloud: string | null;
}

export interface TableDecl {
  name: string;
  /**
   * Who creates the local table: "migration" (the store's first migration,
   * kept byte for byte; the pass only adds the columns it lacks), "pass" (the
   * start-up pass), or null (the endpoint's alone).
   */
  local: "migration" | "pass" | null;
  /** Whether the endpoint has the table. */
  cloud: boolean;
  /** In the endpoint's column order, which is also the pass's order for the tables it creates. */
  columns: ColumnDecl[];
  /**
   * The order in which the pass adds the columns the first migration lacks,
   * as older stores got them; otherwise declaration order.
   */
  addOrder?: readonly string[];
}

const both = (name: string, local: string, cloud: string): ColumnDecl => ({ name, local, cloud });
const localOnly = (name: string, local: string): ColumnDecl => ({ name, local, cloud: null });
const cloudOnly = (name: string, cloud: string): ColumnDecl => ({ name, local: null, cloud });

const ID = both("id", "TEXT PRIMARY KEY", "VARCHAR(255) PRIMARY KEY");
const CREATED = both("created_at", "DATETIME DEFAULT CURRENT_TIMESTAMP", "DATETIME DEFAULT CURRENT_TIMESTAMP");
const COMPANY = both("company_id", "TEXT", "VARCHAR(255)");
const SYNC_STATUS = localOnly(
  "_sync_status",
  "TEXT DEFAULT 'pending' CHECK(_sync_status IN ('synced', 'pending', 'conflict'))",
);
const UPDATED = localOnly("updated_at", "DATETIME DEFAULT CURRENT_TIMESTAMP");

export const TABLES: readonly TableDecl[] = [
  {
    name: "Warehouses",
    local: "pass",
    cloud: true,
    columns: [ID, both("name", "TEXT UNIQUE", "VARCHAR(255) UNIQUE"), both("location", "TEXT", "TEXT"), CREATED],
  },
  {
    name: "Companies",
    local: "pass",
    cloud: true,
    columns: [
      ID,
      both("warehouse_id", "TEXT", "VARCHAR(255)"),
      both("name", "TEXT UNIQUE", "VARCHAR(255) UNIQUE"),
      both("details", "TEXT", "TEXT"),
      both("tax_setting", "TEXT DEFAULT 'Inclusive'", "VARCHAR(50) DEFAULT 'Inclusive'"),
      CREATED,
    ],
  },
  {
    name: "Users",
    local: "migration",
    cloud: true,
    addOrder: ["company_id", "scan_format", "username", "surname", "email", "permissions"],
    columns: [
      ID,
      COMPANY,
      both("username", "TEXT", "VARCHAR(255) UNIQUE"),
      both("name", "TEXT NOT NULL", "VARCHAR(255)"),
      both("surname", "TEXT", "VARCHAR(255)"),
      both("email", "TEXT", "VARCHAR(255)"),
      both("role", "TEXT NOT NULL", "VARCHAR(50)"),
      both("pin", "TEXT", "VARCHAR(255)"),
      both("barcode", "TEXT UNIQUE", "VARCHAR(255)"),
      both("permissions", "TEXT", "TEXT"),
      both("scan_format", "TEXT DEFAULT 'combined'", "VARCHAR(50) DEFAULT 'combined'"),
      localOnly("created_at", "DATETIME DEFAULT CURRENT_TIMESTAMP"),
      UPDATED,
      SYNC_STATUS,
    ],
  },
  {
    name: "MasterOrders",
    local: "migration",
    cloud: true,
    columns: [
      ID,
      COMPANY,
      both("reference_number", "TEXT UNIQUE NOT NULL", "VARCHAR(255)"),
      both("supplier_name", "TEXT", "VARCHAR(255)"),
      both("status", "TEXT DEFAULT 'PENDING'", "VARCHAR(50)"),
      both("total_value_zar", "REAL DEFAULT 0.0", "DECIMAL(12,2)"),
      CREATED,
      localOnly("staging_bin", "TEXT"),
      UPDATED,
      SYNC_STATUS,
    ],
  },
  {
    name: "OrderItems",
    local: "migration",
    cloud: true,
    columns: [
      ID,
      COMPANY,
      both("master_order_id", "TEXT NOT NULL", "VARCHAR(255)"),
      both("sku", "TEXT NOT NULL", "VARCHAR(255)"),
      both("description", "TEXT", "TEXT"),
      both("quantity_expected", "INTEGER NOT NULL", "INT DEFAULT 0"),
      both("quantity_received", "INTEGER DEFAULT 0", "INT DEFAULT 0"),
      both("quantity_dispatched", "INTEGER DEFAULT 0", "INT DEFAULT 0"),
      both("unit_price_zar", "REAL DEFAULT 0.0", "DECIMAL(12,2)"),
      localOnly("status", "TEXT DEFAULT 'PENDING'"),
      localOnly("created_at", "DATETIME DEFAULT CURRENT_TIMESTAMP"),
      UPDATED,
      SYNC_STATUS,
    ],
  },
  {
    name: "AuditLogs",
    local: "migration",
    cloud: true,
    columns: [
      ID,
      COMPANY,
      both("user_id", "TEXT NOT NULL", "VARCHAR(255)"),
      both("action", "TEXT NOT NULL", "VARCHAR(100)"),
      both("entity_type", "TEXT NOT NULL", "VARCHAR(100)"),
      both("entity_id", "TEXT NOT NULL", "VARCHAR(255)"),
      both("details", "TEXT", "TEXT"),
      both("timestamp", "DATETIME DEFAULT CURRENT_TIMESTAMP", "DATETIME DEFAULT CURRENT_TIMESTAMP"),
      SYNC_STATUS,
    ],
  },
  {
    name: "OcrTemplates",
    local: "pass",
    cloud: true,
    columns: [
      ID,
      COMPANY,
      both("name", "TEXT", "VARCHAR(255)"),
      both("trigger_words", "TEXT", "TEXT"),
      both("fields_json", "TEXT", "TEXT"),
      both("background_image", "TEXT", "TEXT"),
      CREATED,
    ],
  },
  {
    name: "Locations",
    local: "pass",
    cloud: true,
    columns: [ID, COMPANY, both("description", "TEXT", "TEXT"), CREATED],
  },
  {
    name: "PushedInvoices",
    local: "pass",
    cloud: true,
    columns: [
      ID,
      COMPANY,
      both("supplier_name", "TEXT", "VARCHAR(255)"),
      both("invoice_number", "TEXT", "VARCHAR(255)"),
      both("order_details", "TEXT", "VARCHAR(255)"),
      both("pushed_at", "DATETIME DEFAULT CURRENT_TIMESTAMP", "DATETIME DEFAULT CURRENT_TIMESTAMP"),
    ],
  },
  {
    name: "SystemSettings",
    local: "pass",
    cloud: true,
    columns: [both("key", "TEXT PRIMARY KEY", "VARCHAR(255) PRIMARY KEY"), both("value", "TEXT", "TEXT")],
  },
  {
    // One row per printed cover sheet: where the pages behind it go.
    name: "CoverSheets",
    local: "pass",
    cloud: true,
    columns: [
      ID,
      both("subject", "TEXT", "TEXT"),
      both("combined_emails", "TEXT", "TEXT"),
      both("single_page_emails", "TEXT", "TEXT"),
      both("company_ids", "TEXT", "TEXT"),
      COMPANY,
      both("created_by", "TEXT", "VARCHAR(255)"),
      CREATED,
    ],
  },
  {
    name: "ScanQueue",
    local: "pass",
    cloud: false,
    columns: [
      localOnly("id", "TEXT PRIMARY KEY"),
      localOnly("file_path", "TEXT"),
      localOnly("single_page_paths", "TEXT"),
      localOnly("combined_emails", "TEXT"),
      localOnly("single_page_emails", "TEXT"),
      localOnly("company_ids", "TEXT"),
      localOnly("subject", "TEXT"),
      localOnly("notes", "TEXT"),
      localOnly("smtp_server", "TEXT"),
      localOnly("smtp_port", "INTEGER"),
      localOnly("smtp_user", "TEXT"),
      localOnly("smtp_pass", "TEXT"),
      localOnly("smtp_encryption", "TEXT"),
      localOnly("status", "TEXT DEFAULT 'QUEUED'"),
      localOnly("error_message", "TEXT"),
      localOnly("created_at", "DATETIME DEFAULT CURRENT_TIMESTAMP"),
      localOnly("completed_at", "DATETIME"),
    ],
  },
  {
    name: "DeletedUsers",
    local: null,
    cloud: true,
    columns: [
      cloudOnly("id", "VARCHAR(255) PRIMARY KEY"),
      cloudOnly("deleted_at", "DATETIME DEFAULT CURRENT_TIMESTAMP"),
    ],
  },
  {
    name: "TerminalHealth",
    local: null,
    cloud: true,
    columns: [
      cloudOnly("id", "VARCHAR(255) PRIMARY KEY"),
      cloudOnly("warehouse_id", "VARCHAR(255)"),
      cloudOnly("version", "VARCHAR(50)"),
      cloudOnly("last_seen", "DATETIME"),
      cloudOnly("pending_writes", "INT"),
      cloudOnly("failed_writes", "INT"),
      cloudOnly("oldest_pending", "DATETIME"),
      cloudOnly("endpoint", "VARCHAR(255)"),
    ],
  },
  {
    name: "InvoiceClaims",
    local: null,
    cloud: true,
    columns: [
      cloudOnly("company_id", "VARCHAR(255)"),
      cloudOnly("template_name", "VARCHAR(255)"),
      cloudOnly("invoice_number", "VARCHAR(255)"),
      cloudOnly("status", "VARCHAR(20)"),
      cloudOnly("terminal_id", "VARCHAR(255)"),
      cloudOnly("claimed_at", "DATETIME"),
    ],
  },
];

export function table(name: string): TableDecl {
  const t = TABLES.find((x) => x.name === name);
  if (!t) throw new Error("No such table: " + name);
  return t;
}

/** CREATE TABLE IF NOT EXISTS for a table the start-up pass creates, in declaration order. */
export function localCreate(t: TableDecl): string {
  const cols = t.columns.filter((c) => c.local !== null).map((c) => c.name + " " + c.local);
  return `CREATE TABLE IF NOT EXISTS ${t.name} (${cols.join(", ")})`;
}

/**
 * ALTER TABLE … ADD COLUMN for a declared local column a store lacks. SQLite
 * adds no UNIQUE or PRIMARY KEY column, so those constraints stay out.
 */
export function localAddColumn(t: TableDecl, c: ColumnDecl): string {
  const def = (c.local ?? "").replace(/\s+(UNIQUE|PRIMARY KEY)\b/g, "");
  return `ALTER TABLE ${t.name} ADD COLUMN ${c.name} ${def}`;
}

/** The declared local columns a store's table lacks, in the order the pass adds them. */
export function missingLocalColumns(t: TableDecl, present: readonly string[]): ColumnDecl[] {
  const missing = t.columns.filter((c) => c.local !== null && !present.includes(c.name));
  const order = t.addOrder ?? [];
  const rank = (c: ColumnDecl) => {
    const i = order.indexOf(c.name);
    return i < 0 ? order.length + t.columns.indexOf(c) : i;
  };
  return missing.sort((a, b) => rank(a) - rank(b));
}

/** The columns the full push copies of a table: those both sides have, in the endpoint's order. */
export function pushColumns(name: string): string[] {
  return table(name)
    .columns.filter((c) => c.local !== null && c.cloud !== null)
    .map((c) => c.name);
}
