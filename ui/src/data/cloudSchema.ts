// The cloud's tables, in the endpoint's MySQL forms.
import { cloudExecute, isCloudSynced } from "./cloud";
import { isDuplicateColumn } from "./errors";
import { reportError } from "./diagnostics";

export const CLOUD_TABLES_HEAD = [
  "CREATE TABLE IF NOT EXISTS DeletedUsers (id VARCHAR(255) PRIMARY KEY, deleted_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
  "CREATE TABLE IF NOT EXISTS TerminalHealth (id VARCHAR(255) PRIMARY KEY, warehouse_id VARCHAR(255), version VARCHAR(50), last_seen DATETIME)",
  "CREATE TABLE IF NOT EXISTS Warehouses (id VARCHAR(255) PRIMARY KEY, name VARCHAR(255) UNIQUE, location TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
  "CREATE TABLE IF NOT EXISTS Companies (id VARCHAR(255) PRIMARY KEY, warehouse_id VARCHAR(255), name VARCHAR(255) UNIQUE, details TEXT, tax_setting VARCHAR(50) DEFAULT 'Inclusive', created_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
];
// What the health list shows of each terminal's outbox and the endpoint it
// uses; older endpoints lack them.
export const HEALTH_COLUMNS = [
  "ALTER TABLE TerminalHealth ADD COLUMN pending_writes INT",
  "ALTER TABLE TerminalHealth ADD COLUMN failed_writes INT",
  "ALTER TABLE TerminalHealth ADD COLUMN oldest_pending DATETIME",
  "ALTER TABLE TerminalHealth ADD COLUMN endpoint VARCHAR(255)",
];
export const COMPANY_COLUMNS = [
  "ALTER TABLE Companies ADD COLUMN warehouse_id VARCHAR(255)",
  "ALTER TABLE Companies ADD COLUMN tax_setting VARCHAR(50) DEFAULT 'Inclusive'",
];
export const CREATE_USERS =
  "CREATE TABLE IF NOT EXISTS Users (id VARCHAR(255) PRIMARY KEY, company_id VARCHAR(255), username VARCHAR(255) UNIQUE, name VARCHAR(255), surname VARCHAR(255), email VARCHAR(255), role VARCHAR(50), pin VARCHAR(255), barcode VARCHAR(255), permissions TEXT, scan_format VARCHAR(50) DEFAULT 'combined')";
export const USER_COLUMNS = [
  "ALTER TABLE Users ADD COLUMN company_id VARCHAR(255)",
  "ALTER TABLE Users ADD COLUMN scan_format VARCHAR(50) DEFAULT 'combined'",
  "ALTER TABLE Users ADD COLUMN username VARCHAR(255)",
  "ALTER TABLE Users ADD COLUMN surname VARCHAR(255)",
  "ALTER TABLE Users ADD COLUMN email VARCHAR(255)",
  "ALTER TABLE Users ADD COLUMN permissions TEXT",
];
export const CLOUD_TABLES_TAIL = [
  "CREATE TABLE IF NOT EXISTS MasterOrders (id VARCHAR(255) PRIMARY KEY, company_id VARCHAR(255), reference_number VARCHAR(255), supplier_name VARCHAR(255), status VARCHAR(50), total_value_zar DECIMAL(12,2), created_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
  "CREATE TABLE IF NOT EXISTS OrderItems (id VARCHAR(255) PRIMARY KEY, company_id VARCHAR(255), master_order_id VARCHAR(255), sku VARCHAR(255), description TEXT, quantity_expected INT DEFAULT 0, quantity_received INT DEFAULT 0, quantity_dispatched INT DEFAULT 0, unit_price_zar DECIMAL(12,2))",
  "CREATE TABLE IF NOT EXISTS AuditLogs (id VARCHAR(255) PRIMARY KEY, company_id VARCHAR(255), user_id VARCHAR(255), action VARCHAR(100), entity_type VARCHAR(100), entity_id VARCHAR(255), details TEXT, timestamp DATETIME DEFAULT CURRENT_TIMESTAMP)",
  "CREATE TABLE IF NOT EXISTS OcrTemplates (id VARCHAR(255) PRIMARY KEY, company_id VARCHAR(255), name VARCHAR(255), trigger_words TEXT, fields_json TEXT, background_image TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
  "CREATE TABLE IF NOT EXISTS Locations (id VARCHAR(255) PRIMARY KEY, company_id VARCHAR(255), description TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
  "CREATE TABLE IF NOT EXISTS PushedInvoices (id VARCHAR(255) PRIMARY KEY, company_id VARCHAR(255), supplier_name VARCHAR(255), invoice_number VARCHAR(255), order_details VARCHAR(255), pushed_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
  "CREATE TABLE IF NOT EXISTS SystemSettings (`key` VARCHAR(255) PRIMARY KEY, `value` TEXT)",
  // Every printed cover sheet, so a sheet printed at one station routes a stack at any other.
  "CREATE TABLE IF NOT EXISTS CoverSheets (id VARCHAR(255) PRIMARY KEY, subject TEXT, combined_emails TEXT, single_page_emails TEXT, company_ids TEXT, company_id VARCHAR(255), created_by VARCHAR(255), created_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
  // One row per invoice a station is pushing or has pushed, for every station's duplicate guard.
  "CREATE TABLE IF NOT EXISTS InvoiceClaims (company_id VARCHAR(255), template_name VARCHAR(255), invoice_number VARCHAR(255), status VARCHAR(20), terminal_id VARCHAR(255), claimed_at DATETIME, PRIMARY KEY (company_id, template_name, invoice_number))",
];

/** "Duplicate column" on every run after the first; any other failure ends the pass. */
async function addColumn(sql: string): Promise<void> {
  try {
    await cloudExecute(sql);
  } catch (e) {
    if (!isDuplicateColumn(e)) throw e;
  }
}

/** Builds the cloud's tables while the endpoint is reachable. Never raises. */
export async function initCloudSchema(): Promise<void> {
  if (!isCloudSynced()) return;
  try {
    for (const sql of CLOUD_TABLES_HEAD) await cloudExecute(sql);
    for (const sql of HEALTH_COLUMNS) await addColumn(sql);
    for (const sql of COMPANY_COLUMNS) await addColumn(sql);
    await cloudExecute(
      "INSERT IGNORE INTO Warehouses (id, name, location) VALUES ('default-warehouse', 'Default Warehouse', 'System Default')",
    );
    await cloudExecute(
      "UPDATE Companies SET warehouse_id = 'default-warehouse' WHERE warehouse_id IS NULL OR warehouse_id = ''",
    );
    await cloudExecute(CREATE_USERS);
    for (const sql of USER_COLUMNS) await addColumn(sql);
    for (const sql of CLOUD_TABLES_TAIL) await cloudExecute(sql);
  } catch (e) {
    reportError("Cloud schema init failed:", e);
  }
}
