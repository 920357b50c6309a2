// The local store and the one write path of the UI layer.
import { type ExecuteResult, type Row, type SqlHandle, loadDatabase } from "./bridge";
import { cloudExecute } from "./cloud";
import { Outbox } from "./outbox";
import { reportError } from "./diagnostics";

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

/** The terminal's one outbox; opened by start-up once the schema pass is done. */
export const outbox = new Outbox(getDb);

/**
 * The one write path. The local statement's failure is raised. Once the
 * outbox is open (after the start-up pass, with an endpoint configured), the
 * statement commits together with its outbox record and the sender delivers
 * it later: the caller never waits for the endpoint.
 */
export async function writeThrough(sql: string, values: unknown[] = []): Promise<ExecuteResult> {
  try {
    if (outbox.isOpen()) return await outbox.write(sql, values);
    return await (await getDb()).execute(sql, values);
  } catch (e) {
    reportError("Local SQLite execute failed:", e);
    throw e;
  }
}

/**
 * A write composed for the endpoint alone (`?` placeholders). Queued behind
 * this terminal's earlier writes when the outbox is open; otherwise sent at
 * once, its failure raised.
 */
export async function cloudWrite(sql: string, params: unknown[] = []): Promise<void> {
  if (outbox.isOpen()) return outbox.enqueue(sql, params);
  await cloudExecute(sql, params);
}
