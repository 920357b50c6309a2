// The super-administrator console's rules, free of the page: the binding
// list, the settings a bind takes, the unbind phrase, the heartbeat age rule
// and the company row texts.
import type { Company, Warehouse } from "../data/repo/companies";

export type { Company, Warehouse };

type Row = Record<string, unknown>;

/** Absent (undefined or null) as empty text; anything else as it came. */
const orEmpty = (v: unknown): unknown => (v === undefined || v === null ? "" : v);

/**
 * Which warehouse the binding list shows chosen: the bound one; on an unbound
 * terminal the first one. The disabled "Select a warehouse..." entry is never
 * chosen while a warehouse can be, so null only when the bound warehouse is no
 * longer listed or there is none at all.
 */
export function preselectedWarehouse(warehouses: readonly Warehouse[], boundId: string | null): string | null {
  if (boundId) return warehouses.some((w) => w.id === boundId) ? boundId : null;
  return warehouses[0]?.id ?? null;
}

export interface BindingControls {
  showBind: boolean;
  showUnbind: boolean;
  listDisabled: boolean;
}

/** A bound terminal offers only "Unbind Terminal" and keeps its list fixed; an unbound one the reverse. */
export function bindingControls(boundId: string | null): BindingControls {
  const bound = !!boundId;
  return { showBind: !bound, showUnbind: bound, listDisabled: bound };
}

/** The LIKE pattern for a warehouse's settings; wider than meant, so warehouseSettings filters exactly. */
export function settingsLikePattern(warehouseId: string): string {
  return warehouseId + "_%";
}

/**
 * The cloud settings that belong to one warehouse, with their local keys. LIKE
 * reads "_" as any one character, so "WH-1_%" also matches WH-10's keys; only
 * keys that begin with the id and a literal "_" are kept.
 */
export function warehouseSettings(rows: readonly Row[], warehouseId: string): Array<{ key: string; value: unknown }> {
  const prefix = warehouseId + "_";
  const out: Array<{ key: string; value: unknown }> = [];
  for (const r of rows) {
    const key = r.key;
    if (typeof key !== "string" || !key.startsWith(prefix)) continue;
    out.push({ key: key.slice(prefix.length), value: r.value === undefined ? null : r.value });
  }
  return out;
}

export function bindDoneMessage(warehouseId: string, users: number, settings: number): string {
  return (
    "Terminal successfully bound to warehouse: " +
    warehouseId +
    ".\n\nSynced " +
    users +
    " users and " +
    settings +
    " settings successfully! The app will now reload."
  );
}

export const UNBIND_WARNING =
  "CRITICAL WARNING: Unbinding the terminal will permanently DELETE all current local data (orders, items, audit logs, staging bins, users) from this device.\n\nAre you sure you want to proceed?";
export const UNBIND_PROMPT = "To confirm data deletion, type 'DELETE ALL DATA':";
export const UNBIND_PHRASE = "DELETE ALL DATA";

/** Exactly the phrase: same case, nothing around it. A cancelled prompt (null) never matches. */
export function unbindConfirmed(answer: string | null): boolean {
  return answer === UNBIND_PHRASE;
}

/** The three broadcast settings, trimmed, empty values allowed, in their order. */
export function broadcastValues(version: string, url: string, sig: string): { key: string; value: string }[] {
  return [
    { key: "update_version", value: version.trim() },
    { key: "update_url", value: url.trim() },
    { key: "update_sig", value: sig.trim() },
  ];
}

export type ApiKeyName = "openai_api_key" | "gemini_api_key";

/** The stored AI keys, for their masked fields; a key without a row (or a null value) is absent. */
export function storedApiKeys(
  rows: ReadonlyArray<{ key: unknown; value: unknown }>,
): Partial<Record<ApiKeyName, string>> {
  const out: Partial<Record<ApiKeyName, string>> = {};
  for (const r of rows) {
    if ((r.key === "openai_api_key" || r.key === "gemini_api_key") && r.value !== null && r.value !== undefined) {
      out[r.key] = String(r.value);
    }
  }
  return out;
}

/**
 * A key as it may appear in a log line or a tooltip: its first four and last
 * four characters, the rest hidden. Short keys are hidden whole, since showing
 * eight characters of a twelve-character secret gives most of it away.
 */
export function maskKey(key: string): string {
  if (key === "") return "";
  if (key.length < 20) return "•".repeat(8);
  return key.slice(0, 4) + "…" + key.slice(-4);
}

/**
 * A heartbeat's time as the endpoint stores it: "YYYY-MM-DD HH:MM:SS" in UTC,
 * or an ISO form. Text without a zone is read as UTC. null when unreadable.
 */
export function parseUtc(lastSeen: unknown): Date | null {
  if (lastSeen === null || lastSeen === undefined || lastSeen === "") return null;
  const m = /^(\d{4}-\d{2}-\d{2})(?:[ T](\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?)(Z|[+-]\d{2}:?\d{2})?)?$/.exec(
    String(lastSeen).trim(),
  );
  if (!m) return null;
  // Date rolls 30 February over into March; a day that does not exist is unreadable.
  const day = new Date(m[1] + "T00:00:00Z");
  if (Number.isNaN(day.getTime()) || day.toISOString().slice(0, 10) !== m[1]) return null;
  const d = new Date(`${m[1]}T${m[2] ?? "00:00:00"}${m[3] ?? "Z"}`);
  return Number.isNaN(d.getTime()) ? null : d;
}

export const HEALTH_FRESH_MS = 5 * 60 * 1000;

/** Green while the last heartbeat is less than five minutes old. */
export function isOnline(lastSeen: unknown, now: Date): boolean {
  const t = parseUtc(lastSeen);
  return t !== null && now.getTime() - t.getTime() < HEALTH_FRESH_MS;
}

export interface HealthRow {
  id: string;
  warehouse: string;
  version: string;
  lastSeen: string;
  online: boolean;
  /** The terminal's outbox as its last heartbeat reported it ("" when nothing waits or failed). */
  queue: string;
  /** The endpoint the terminal used at its last heartbeat, as host and port ("" when it did not say). */
  endpoint: string;
}

/** An endpoint address as the health list shows it: its host and port, or the text itself when it is no URL. */
export function endpointText(address: unknown): string {
  const text = String(orEmpty(address)).trim();
  if (text === "") return "";
  try {
    const host = new URL(text).host;
    return host !== "" ? host : text;
  } catch {
    return text;
  }
}

/**
 * "12 waiting, oldest 4 min", with ", 2 failed" when the endpoint refused
 * some; "" when the terminal reported an empty outbox (or none at all).
 */
export function queueDepthText(pending: unknown, failed: unknown, oldestPending: unknown, now: Date): string {
  const waiting = Number(pending) || 0;
  const refused = Number(failed) || 0;
  const parts: string[] = [];
  if (waiting > 0) {
    const oldest = parseUtc(oldestPending);
    const minutes = oldest ? Math.max(0, Math.floor((now.getTime() - oldest.getTime()) / 60_000)) : null;
    parts.push(minutes === null ? `${waiting} waiting` : `${waiting} waiting, oldest ${minutes} min`);
  }
  if (refused > 0) parts.push(`${refused} failed`);
  return parts.join(", ");
}

/** One health row as shown; `localTime` turns a date into local date-and-time text. */
export function healthRow(r: Row, now: Date, localTime: (d: Date) => string): HealthRow {
  const seen = parseUtc(r.last_seen);
  return {
    id: String(orEmpty(r.id)),
    warehouse: String(r.wh_name || orEmpty(r.warehouse_id)),
    version: String(orEmpty(r.version)),
    lastSeen: seen ? localTime(seen) : String(orEmpty(r.last_seen)),
    online: isOnline(r.last_seen, now),
    queue: queueDepthText(r.pending_writes, r.failed_writes, r.oldest_pending, now),
    endpoint: endpointText(r.endpoint),
  };
}

/** The shown tax setting: "Inclusive" when empty. */
export function shownTax(setting: string | null | undefined): string {
  return setting ? setting : "Inclusive";
}

/** Toggle: "Inclusive" becomes "Exclusive"; anything else becomes "Inclusive". */
export function nextTax(setting: string | null | undefined): string {
  return shownTax(setting) === "Inclusive" ? "Exclusive" : "Inclusive";
}

export function warehouseNameOf(warehouses: readonly Warehouse[], id: string | null | undefined): string {
  const w = id ? warehouses.find((x) => x.id === id) : undefined;
  return w ? String(w.name ?? "") : "Unassigned";
}

export type Check = { ok: true } | { ok: false; message: string };

export function checkWarehouse(id: string, name: string): Check {
  return id && name ? { ok: true } : { ok: false, message: "Warehouse ID and Name are required." };
}

export function checkCompany(id: string, name: string, warehouseId: string): Check {
  return id && name && warehouseId
    ? { ok: true }
    : { ok: false, message: "Tenant ID, Name, and Warehouse assignment are required." };
}

/**
 * Where a full-push progress line stands among the push's steps, as a
 * fraction for the progress bar. "Syncing Users..." is said twice (once
 * before the tables are built), so the bar counts lines as they come.
 */
export const PUSH_STEPS = 8;
export function pushFraction(linesSoFar: number, done: boolean): number {
  if (done) return 1;
  return Math.min(linesSoFar, PUSH_STEPS - 1) / PUSH_STEPS;
}

/** The audit entry of a refused cloud write given up for good. */
export function discardAudit(writeId: string, sql: string, message: string | null) {
  return {
    action: "DISCARD_CLOUD_WRITE",
    entityType: "CloudWrite",
    entityId: writeId,
    details: `Discarded failed cloud write: ${sql}` + (message ? ` (${message})` : ""),
  };
}
