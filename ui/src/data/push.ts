// The full cloud push: builds the cloud's tables and copies users,
// warehouses, companies, bins and settings up in bulk.
import { cloudExecute } from "./cloud";
import { initCloudSchema } from "./cloudSchema";
import { errorText } from "./errors";
import { session } from "./session";
import { select } from "./store";
import { USER_COLUMN_LIST, USER_COLUMNS, cloudPlaceholders } from "./users";
import { reportError } from "./diagnostics";

export type PushProgress = (text: string, state: "running" | "failed" | "done") => void;

type R = Record<string, unknown>;
const orNull = (v: unknown): unknown => (v === undefined ? null : v);

export async function fullCloudPush(progress: PushProgress): Promise<boolean> {
  try {
    progress("Syncing Users...", "running");
    progress("Building cloud tables...", "running");
    await initCloudSchema();

    progress("Syncing Users...", "running");
    for (const u of await select<R>("SELECT * FROM Users")) {
      await cloudExecute(
        `REPLACE INTO Users (${USER_COLUMN_LIST}) VALUES (${cloudPlaceholders(USER_COLUMNS.length)})`,
        [
          u.id,
          orNull(u.company_id),
          orNull(u.username),
          orNull(u.name),
          orNull(u.surname),
          orNull(u.email),
          orNull(u.role),
          orNull(u.pin),
          orNull(u.barcode),
          orNull(u.permissions),
          u.scan_format || "combined",
        ],
      );
    }

    progress("Syncing Warehouses...", "running");
    for (const w of await select<R>("SELECT * FROM Warehouses")) {
      await cloudExecute("REPLACE INTO Warehouses (id, name, location, created_at) VALUES (?, ?, ?, ?)", [
        w.id,
        orNull(w.name),
        orNull(w.location),
        orNull(w.created_at),
      ]);
    }

    progress("Syncing Companies...", "running");
    for (const c of await select<R>("SELECT * FROM Companies")) {
      await cloudExecute(
        "REPLACE INTO Companies (id, warehouse_id, name, details, tax_setting, created_at) VALUES (?, ?, ?, ?, ?, ?)",
        [c.id, orNull(c.warehouse_id), orNull(c.name), orNull(c.details), orNull(c.tax_setting), orNull(c.created_at)],
      );
    }

    progress("Syncing Locations...", "running");
    for (const l of await select<R>("SELECT * FROM Locations")) {
      await cloudExecute("REPLACE INTO Locations (id, company_id, description, created_at) VALUES (?, ?, ?, ?)", [
        l.id,
        orNull(l.company_id),
        orNull(l.description),
        orNull(l.created_at),
      ]);
    }

    progress("Syncing Settings...", "running");
    const prefix = session.boundWarehouseId ? session.boundWarehouseId + "_" : "";
    for (const s of await select<R>("SELECT * FROM SystemSettings")) {
      await cloudExecute("REPLACE INTO SystemSettings (`key`, `value`) VALUES (?, ?)", [
        prefix + String(s.key),
        orNull(s.value),
      ]);
    }

    progress("Sync Complete! Online Database is now fully populated.", "done");
    return true;
  } catch (e) {
    reportError("Sync failed:", e);
    progress("Sync Failed: " + errorText(e), "failed");
    return false;
  }
}
