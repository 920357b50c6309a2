// Audit entries: one AuditLogs row per auditable action, through writeThrough,
// and the reads of them that screens show.
import { auditLogId } from "./ids";
import { actingUserId } from "./session";
import { select, writeThrough } from "./store";

/** An audit entry as the dashboards read it. */
export interface AuditRow {
  timestamp: string | null;
  user_id: string | null;
  entity_type: string | null;
  entity_id: string | null;
  details: string | null;
}

/** The newest audit text naming the order's staging bin, if any. */
export async function stagingBinEntry(orderId: string): Promise<string | null | undefined> {
  const rows = await select<{ details: string | null }>(
    "SELECT details FROM AuditLogs WHERE entity_type = 'MasterOrder' AND entity_id = $1 AND details LIKE '%Staging Bin%' ORDER BY timestamp DESC LIMIT 1",
    [orderId],
  );
  return rows[0]?.details;
}

/** The 20 newest damage and discrepancy entries. */
export function recentAlerts(): Promise<AuditRow[]> {
  return select<AuditRow>(
    "SELECT * FROM AuditLogs WHERE details LIKE '%DAMAGED%' OR details LIKE '%Discrepancies%' ORDER BY timestamp DESC LIMIT 20",
  );
}

export interface AuditEntry {
  action: string;
  entityType: string;
  entityId: string;
  details: string;
  /** Only the entries that name a company carry it; NULL otherwise. */
  companyId?: string | null;
  userId?: string;
}

export async function writeAudit(e: AuditEntry): Promise<void> {
  if (e.companyId !== undefined) {
    await writeThrough(
      "INSERT INTO AuditLogs (id, company_id, user_id, action, entity_type, entity_id, details) VALUES ($1, $2, $3, $4, $5, $6, $7)",
      [auditLogId(), e.companyId, e.userId ?? actingUserId(), e.action, e.entityType, e.entityId, e.details],
    );
  } else {
    await writeThrough(
      "INSERT INTO AuditLogs (id, user_id, action, entity_type, entity_id, details) VALUES ($1, $2, $3, $4, $5, $6)",
      [auditLogId(), e.userId ?? actingUserId(), e.action, e.entityType, e.entityId, e.details],
    );
  }
}
