// The ping cycle: reachability, heartbeat, and for a bound terminal the pulls
// of tombstones, templates and the warehouse's users.
import { appVersion } from "./bridge";
import { cloudConfigured, cloudEndpoint, cloudExecute, cloudQuery, pingEndpoint, setCloudState } from "./cloud";
import { initCloudSchema } from "./cloudSchema";
import { CLOUD_TIMEOUT_MS } from "./timeout.logic";
import { session } from "./session";
import { USER_COLUMN_LIST, USER_COLUMNS, localPlaceholders } from "./users";
import { outbox, writeThrough } from "./store";
import { reportWarning } from "./diagnostics";

const usersPulledListeners = new Set<() => void>();

/** Calls `fn` after each pull that brought users, so an open user list can reload; returns the unsubscriber. */
export function onUsersPulled(fn: () => void): () => void {
  usersPulledListeners.add(fn);
  return () => usersPulledListeners.delete(fn);
}

export function heartbeatId(terminalName: string | null, boundWarehouseId: string | null): string {
  if (terminalName) return terminalName;
  if (boundWarehouseId) return "terminal-" + boundWarehouseId;
  return "unbound-terminal";
}

const text = (v: unknown): unknown => (v === undefined || v === null ? "" : v);

async function pullTombstones(): Promise<void> {
  try {
    const rows = await cloudQuery<{ id: string }>("SELECT id FROM DeletedUsers");
    for (const r of rows) await writeThrough("DELETE FROM Users WHERE id = $1", [r.id]);
  } catch {
    // this step is abandoned for this ping; the cycle goes on
  }
}

async function pullTemplates(): Promise<void> {
  try {
    const rows = await cloudQuery<Record<string, unknown>>("SELECT * FROM OcrTemplates");
    for (const r of rows) {
      await writeThrough(
        "INSERT OR REPLACE INTO OcrTemplates (id, company_id, name, trigger_words, fields_json, background_image) VALUES ($1, $2, $3, $4, $5, $6)",
        [r.id, text(r.company_id), text(r.name), text(r.trigger_words), text(r.fields_json), text(r.background_image)],
      );
    }
  } catch (e) {
    reportWarning("Failed OCR Template Pull", e);
  }
}

async function pullUsers(warehouseId: string): Promise<void> {
  try {
    const rows = await cloudQuery<Record<string, unknown>>(
      "SELECT * FROM Users WHERE company_id = ? OR company_id IN (SELECT id FROM Companies WHERE warehouse_id = ?)",
      [warehouseId, warehouseId],
    );
    for (const r of rows) {
      await writeThrough(
        `INSERT OR REPLACE INTO Users (${USER_COLUMN_LIST}) VALUES (${localPlaceholders(USER_COLUMNS.length)})`,
        [
          text(r.id),
          text(r.company_id),
          text(r.username),
          text(r.name),
          text(r.surname),
          text(r.email),
          text(r.role),
          text(r.pin),
          r.barcode ?? null,
          text(r.permissions),
          r.scan_format || "combined",
        ],
      );
    }
    if (rows.length > 0) for (const fn of usersPulledListeners) fn();
  } catch (e) {
    reportWarning("Background sync failed:", e);
  }
}

// The start-up schema pass runs while the indicator still reads "Offline" and so
// does nothing; without this a fresh endpoint would refuse every mirror, heartbeat
// and pull until someone ran a full push. Its statements only create what is
// missing, so once per page, at the first ping that gets through, is enough.
let cloudSchemaEnsured = false;

/** Never raises. Without a configured endpoint the terminal is local-only and the indicator stays "Offline". */
export async function cloudPing(): Promise<void> {
  if (!(await cloudConfigured())) return;
  const ok = await pingEndpoint();
  setCloudState(ok ? "synced" : "error");
  if (!ok) return;
  if (!cloudSchemaEnsured) {
    cloudSchemaEnsured = true;
    await initCloudSchema();
  }
  outbox.resume();

  const { terminalName, boundWarehouseId } = session;
  try {
    const version = await appVersion();
    const queue = await outbox.counts().catch(() => ({ pending: 0, failed: 0, oldestPending: null }));
    await cloudExecute(
      "REPLACE INTO TerminalHealth (id, warehouse_id, version, last_seen, pending_writes, failed_writes, oldest_pending, endpoint) VALUES (?, ?, ?, CURRENT_TIMESTAMP, ?, ?, ?, ?)",
      [
        heartbeatId(terminalName, boundWarehouseId),
        boundWarehouseId ?? "none",
        version,
        queue.pending,
        queue.failed,
        queue.oldestPending,
        await cloudEndpoint(),
      ],
    );
  } catch {
    // a lost heartbeat is not worth a log line; the next ping sends another
  }
  if (!boundWarehouseId) return;
  // Pulled rows replace local ones: they must already hold this terminal's own writes.
  if (!(await outbox.flush(CLOUD_TIMEOUT_MS))) return;
  await pullTombstones();
  await pullTemplates();
  await pullUsers(boundWarehouseId);
}
