// The start-up schema pass: creates what migration 1 does not, adds missing
// columns, and seeds the defaults. Runs on every start before anything else
// touches the store.
import { shellConfig } from "./bridge";
import { isDuplicateColumn } from "./errors";
import { executeLocal, getDb, select, writeThrough } from "./store";
import { DEFAULT_PERMISSIONS } from "./users";
import { CREATE_OUTBOX } from "./outbox";
import { reportWarning } from "./diagnostics";

export const SUPERADMIN_EMAIL = "superadmin@warehouse.invalid";

const CREATE_WAREHOUSES =
  "CREATE TABLE IF NOT EXISTS Warehouses (id TEXT PRIMARY KEY, name TEXT UNIQUE, location TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP)";
const CREATE_COMPANIES =
  "CREATE TABLE IF NOT EXISTS Companies (id TEXT PRIMARY KEY, warehouse_id TEXT, name TEXT UNIQUE, details TEXT, tax_setting TEXT DEFAULT 'Inclusive', created_at DATETIME DEFAULT CURRENT_TIMESTAMP)";
const CREATE_LATER_TABLES = [
  "CREATE TABLE IF NOT EXISTS OcrTemplates (id TEXT PRIMARY KEY, company_id TEXT, name TEXT, trigger_words TEXT, fields_json TEXT, background_image TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
  "CREATE TABLE IF NOT EXISTS Locations (id TEXT PRIMARY KEY, company_id TEXT, description TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
  "CREATE TABLE IF NOT EXISTS PushedInvoices (id TEXT PRIMARY KEY, company_id TEXT, supplier_name TEXT, invoice_number TEXT, order_details TEXT, pushed_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
  "CREATE TABLE IF NOT EXISTS SystemSettings (key TEXT PRIMARY KEY, value TEXT)",
  "CREATE TABLE IF NOT EXISTS ScanQueue (id TEXT PRIMARY KEY, file_path TEXT, single_page_paths TEXT, combined_emails TEXT, single_page_emails TEXT, company_ids TEXT, subject TEXT, notes TEXT, smtp_server TEXT, smtp_port INTEGER, smtp_user TEXT, smtp_pass TEXT, smtp_encryption TEXT, status TEXT DEFAULT 'QUEUED', error_message TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, completed_at DATETIME)",
];

/** A column addition fails with "duplicate column" on every later start; any other failure is raised. */
async function addColumn(sql: string): Promise<void> {
  try {
    await executeLocal(sql);
  } catch (e) {
    if (!isDuplicateColumn(e)) throw e;
  }
}

async function count(sql: string): Promise<number> {
  const rows = await select<{ count: number }>(sql);
  return Number(rows[0]?.count ?? 0);
}

async function runPass(): Promise<void> {
  await getDb();
  await executeLocal("PRAGMA foreign_keys = OFF");

  await executeLocal(CREATE_WAREHOUSES);
  await executeLocal(CREATE_COMPANIES);
  await addColumn("ALTER TABLE Companies ADD COLUMN warehouse_id TEXT");
  await addColumn("ALTER TABLE Companies ADD COLUMN tax_setting TEXT DEFAULT 'Inclusive'");
  await executeLocal(
    "INSERT OR IGNORE INTO Warehouses (id, name, location) VALUES ('default-warehouse', 'Default Warehouse', 'System Default')",
  );
  await executeLocal(
    "UPDATE Companies SET warehouse_id = 'default-warehouse' WHERE warehouse_id IS NULL OR warehouse_id = ''",
  );

  await addColumn("ALTER TABLE Users ADD COLUMN company_id TEXT");
  await addColumn("ALTER TABLE Users ADD COLUMN scan_format TEXT DEFAULT 'combined'");
  await addColumn("ALTER TABLE Users ADD COLUMN username TEXT");
  await addColumn("ALTER TABLE Users ADD COLUMN surname TEXT");
  await addColumn("ALTER TABLE Users ADD COLUMN email TEXT");
  await addColumn("ALTER TABLE Users ADD COLUMN permissions TEXT");
  // A column added by ALTER TABLE cannot carry UNIQUE; an index gives the same
  // guarantee, and a store that already holds duplicates still starts.
  try {
    await executeLocal("CREATE UNIQUE INDEX IF NOT EXISTS idx_users_username ON Users(username)");
  } catch (e) {
    reportWarning("username unique index err:", e);
  }

  await addColumn("ALTER TABLE MasterOrders ADD COLUMN company_id TEXT");
  await addColumn("ALTER TABLE OrderItems ADD COLUMN company_id TEXT");
  await addColumn("ALTER TABLE AuditLogs ADD COLUMN company_id TEXT");

  for (const sql of CREATE_LATER_TABLES) await executeLocal(sql);
  // Local only: the writes waiting for the endpoint.
  await executeLocal(CREATE_OUTBOX);

  if ((await count("SELECT count(*) as count FROM Companies")) === 0) {
    await writeThrough(
      "INSERT INTO Companies (id, name, details) VALUES ('comp-default', 'Default Company', 'Initial Setup Company')",
    );
  }

  if ((await count("SELECT count(*) as count FROM Users WHERE username = 'superadmin'")) === 0) {
    const config = await shellConfig();
    if (!config.superadminPinDigest) {
      reportWarning("Super admin seed skipped: no initial PIN in the installation settings");
    } else {
      await writeThrough(
        "INSERT INTO Users (id, company_id, username, name, surname, email, role, pin, barcode, permissions) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
        [
          "u-super",
          "comp-default",
          "superadmin",
          "System",
          "SuperAdmin",
          SUPERADMIN_EMAIL,
          "SUPER_ADMIN",
          config.superadminPinDigest,
          config.superadminBadge || null,
          DEFAULT_PERMISSIONS + ",super",
        ],
      );
    }
  }

  await writeThrough(
    `UPDATE Users SET permissions = '${DEFAULT_PERMISSIONS}' WHERE permissions IS NULL OR permissions = ''`,
  );
  await writeThrough(
    "UPDATE Users SET permissions = permissions || ',templates' WHERE (role = 'SUPER_ADMIN' OR role = 'ADMIN') AND permissions NOT LIKE '%templates%'",
  );

  if ((await count("SELECT count(*) as count FROM Locations")) === 0) {
    await writeThrough("INSERT INTO Locations (id, description) VALUES ('BIN-A1', 'Bin A1 (Small Parts)')");
    await writeThrough("INSERT INTO Locations (id, description) VALUES ('BIN-B2', 'Bin B2 (Medium Cabinets)')");
    await writeThrough("INSERT INTO Locations (id, description) VALUES ('BIN-C3', 'Bin C3 (Large Hardware)')");
    await writeThrough("INSERT INTO Locations (id, description) VALUES ('FLOOR-ZONE-1', 'Floor Zone 1 (Pallets)')");
  }
}

/**
 * Runs the pass; the first failing statement ends it and is raised, leaving the
 * statements before it done. The caller shows the failure and goes on with
 * whatever the store holds.
 */
export async function initLocalSchema(): Promise<void> {
  await runPass();
}
