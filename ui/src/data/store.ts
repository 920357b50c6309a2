// The local store and the one write path of the UI layer.
import { isCloudSynced, cloudExecute } from "./cloud";
import { toCloudPlaceholders } from "./ids";
import { type ExecuteResult, type Row, type SqlHandle, loadDatabase } from "./bridge";

export const DB_NAME = "sqlite:warehouse.db";

let handle: Promise<SqlHandle> | null = null;

/** The store handle; the first call loads it (and applies migration 1 on a new file). */
export function getDb(): Promise<SqlHandle> {
  handle ??= loadDatabase(DB_NAME).catch((e: unknown) => {
    handle = null; // a later call may try again
    throw e;
  });
  return handle;
}

export async function select<T = Row>(sql: string, values: unknown[] = []): Promise<T[]> {
  return (await getDb()).select<T>(sql, values);
}

/** A local statement that is never mirrored (schema statements, unbind). */
export async function executeLocal(sql: string, values: unknown[] = []): Promise<ExecuteResult> {
  return (await getDb()).execute(sql, values);
}

/**
 * Local first (its failure is raised), then the same statement at the cloud
 * while the indicator reads "CLOUD SYNCED" (its failure is logged and dropped).
 */
export async function writeThrough(sql: string, values: unknown[] = []): Promise<ExecuteResult> {
  let result: ExecuteResult;
  try {
    result = await (await getDb()).execute(sql, values);
  } catch (e) {
    console.error("Local SQLite execute failed:", e);
    throw e;
  }
  if (isCloudSynced()) {
    try {
      await cloudExecute(toCloudPlaceholders(sql), values);
    } catch (e) {
      console.error("Cloud Sync failed for query:", sql, e);
    }
  }
  return result;
}
