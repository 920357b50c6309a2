// The full cloud push: builds the cloud's tables and copies users,
// warehouses, companies, bins and settings up in bulk.
import { cloudExecute } from "./cloud";
import { initCloudSchema } from "./cloudSchema";
import { errorText } from "./errors";
import { session } from "./session";
import { select } from "./store";
import { pushColumns } from "./tables";
import { cloudPlaceholders } from "./users";
import { reportError } from "./diagnostics";

export type PushProgress = (text: string, state: "running" | "failed" | "done") => void;

type R = Record<string, unknown>;
const orNull = (v: unknown): unknown => (v === undefined ? null : v);

/** REPLACE INTO with the columns both sides declare, and each row's values for them. */
function replaceInto(name: string, row: R, value: (column: string, v: unknown) => unknown = (_c, v) => orNull(v)) {
  const columns = pushColumns(name);
  return {
    sql: `REPLACE INTO ${name} (${columns.join(", ")}) VALUES (${cloudPlaceholders(columns.length)})`,
    values: columns.map((c) => value(c, row[c])),
  };
}

async function push(name: string, rows: R[], value?: (column: string, v: unknown) => unknown): Promise<void> {
  for (const row of rows) {
    const r = replaceInto(name, row, value);
    await cloudExecute(r.sql, r.values);
  }
}

export async function fullCloudPush(progress: PushProgress): Promise<boolean> {
  try {
    progress("Syncing Users...", "running");
    progress("Building cloud tables...", "running");
    await initCloudSchema();

    progress("Syncing Users...", "running");
    // An empty scan format goes as the default.
    await push("Users", await select<R>("SELECT * FROM Users"), (c, v) =>
      c === "scan_format" ? v || "combined" : orNull(v),
    );

    progress("Syncing Warehouses...", "running");
    await push("Warehouses", await select<R>("SELECT * FROM Warehouses"));

    progress("Syncing Companies...", "running");
    await push("Companies", await select<R>("SELECT * FROM Companies"));

    progress("Syncing Locations...", "running");
    await push("Locations", await select<R>("SELECT * FROM Locations"));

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
