// Audit entries: one AuditLogs row per auditable action, through writeThrough.
import { auditLogId } from "./ids";
import { actingUserId } from "./session";
import { writeThrough } from "./store";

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
