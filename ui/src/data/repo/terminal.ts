// The terminal's own binding: what an unbind removes here, and the health of
// every terminal as the endpoint records it.
import { cloudQuery } from "../cloud";
import { executeLocal } from "../store";

/** Local only and in this order; nothing of it is mirrored. */
export const UNBIND_DELETES: readonly string[] = [
  "DELETE FROM SystemSettings WHERE key = 'terminal_warehouse_id'",
  "DELETE FROM Users WHERE username != 'superadmin'",
  "DELETE FROM MasterOrders",
  "DELETE FROM OrderItems",
  "DELETE FROM AuditLogs",
  "DELETE FROM Locations",
];

/** A failure ends the run; the deletes before it stay done. */
export async function deleteBoundData(): Promise<void> {
  for (const sql of UNBIND_DELETES) await executeLocal(sql);
}

/** Every terminal's heartbeat with its warehouse's name, newest first. */
export function terminalHealth(): Promise<Record<string, unknown>[]> {
  return cloudQuery<Record<string, unknown>>(
    "SELECT t.*, w.name as wh_name FROM TerminalHealth t LEFT JOIN Warehouses w ON t.warehouse_id = w.id ORDER BY t.last_seen DESC",
  );
}
