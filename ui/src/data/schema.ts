// The start-up schema pass: creates what migration 1 does not and adds the
// columns a store lacks, both from the declaration in tables.ts, and seeds the
// defaults. Runs on every start before anything else touches the store.
import { shellConfig } from "./bridge";
import { executeLocal, getDb, select, writeThrough } from "./store";
import { DEFAULT_PERMISSIONS } from "./users";
import { CREATE_OUTBOX } from "./outbox";
import { reportWarning } from "./diagnostics";
import { TABLES, localAddColumn, localCreate, missingLocalColumns } from "./tables";

export const SUPERADMIN_EMAIL = "superadmin@warehouse.invalid";

/** Creates the pass's tables and adds every declared column a table lacks (an older store's). */
async function completeTables(): Promise<void> {
  for (const t of TABLES) if (t.local === "pass") await executeLocal(localCreate(t));
  for (const t of TABLES) {
    if (t.local === null) continue;
    const present = (await select<{ name: string }>(`PRAGMA table_info(${t.name})`)).map((c) => c.name);
    for (const c of missingLocalColumns(t, present)) await executeLocal(localAddColumn(t, c));
  }
}

async function count(sql: string): Promise<number> {
  const rows = await select<{ count: number }>(sql);
  return Number(rows[0]?.count ?? 0);
}

async function runPass(): Promise<void> {
  await getDb();
  await executeLocal("PRAGMA foreign_keys = OFF");

  await completeTables();
  // A column added by ALTER TABLE cannot carry UNIQUE; an index gives the same
  // guarantee, and a store that already holds duplicates still starts.
  try {
    await executeLocal("CREATE UNIQUE INDEX IF NOT EXISTS idx_users_username ON Users(username)");
  } catch (e) {
    reportWarning("username unique index err:", e);
  }
  // Local only: the writes waiting for the endpoint.
  await executeLocal(CREATE_OUTBOX);

  await executeLocal(
    "INSERT OR IGNORE INTO Warehouses (id, name, location) VALUES ('default-warehouse', 'Default Warehouse', 'System Default')",
  );
  await executeLocal(
    "UPDATE Companies SET warehouse_id = 'default-warehouse' WHERE warehouse_id IS NULL OR warehouse_id = ''",
  );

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
