// MasterOrders and OrderItems: the orders the inbound desk generates, and
// their lines as receiving and dispatch count them.
import { type LineItem, type Row } from "../bridge";
import { select, writeThrough } from "../store";

/** A MasterOrders row as the screens read it. */
export interface OrderRow {
  id: string;
  reference_number: string | null;
  supplier_name: string | null;
  status: string | null;
  total_value_zar: number | null;
}

/** An OrderItems row. */
export interface OrderItemRow {
  id: string;
  master_order_id: string;
  sku: string;
  description: string | null;
  quantity_expected: number;
  quantity_received: number | null;
  quantity_dispatched: number | null;
  unit_price_zar: number | null;
}

/** Orders of one status, oldest first or newest first. */
export function ordersWithStatus(status: "PENDING" | "STAGED", order: "ASC" | "DESC"): Promise<OrderRow[]> {
  return select<OrderRow>(
    `SELECT * FROM MasterOrders WHERE status = '${status}' ORDER BY created_at ${order === "ASC" ? "ASC" : "DESC"}`,
  );
}

export function orderLines(orderId: string): Promise<OrderItemRow[]> {
  return select<OrderItemRow>("SELECT * FROM OrderItems WHERE master_order_id = $1", [orderId]);
}

export async function setReceived(itemId: string, received: number): Promise<void> {
  await writeThrough("UPDATE OrderItems SET quantity_received = $1 WHERE id = $2", [received, itemId]);
}

export async function setOrderStatus(orderId: string, status: "STAGED" | "DISPATCHED"): Promise<void> {
  await writeThrough(`UPDATE MasterOrders SET status = '${status}' WHERE id = $1`, [orderId]);
}

/** Lines received short of what was expected, over every order. */
export function countDiscrepancies(): Promise<Row[]> {
  return select("SELECT COUNT(*) as count FROM OrderItems WHERE quantity_expected > quantity_received");
}

export function countDispatched(): Promise<Row[]> {
  return select("SELECT COUNT(*) as count FROM MasterOrders WHERE status = 'DISPATCHED'");
}

/** The value of the staged orders; `sum` is null when none is staged. */
export function stagedValuation(): Promise<{ sum: number | null }[]> {
  return select<{ sum: number | null }>("SELECT SUM(total_value_zar) as sum FROM MasterOrders WHERE status = 'STAGED'");
}

export interface Statement {
  sql: string;
  values: unknown[];
}

/** One line of a new order as the inbound desk holds it (its price is not kept). */
export type NewOrderLine = Pick<LineItem, "sku" | "desc" | "qty">;

export interface OrderIds {
  reference: string;
  itemId: () => string;
  logId: string;
}

/**
 * The order, its lines and the audit entry, in the order they are written.
 * Extracted prices are not kept: the order's value and every unit price are 0.
 * The audit text carries the staging bin; dispatch reads it back from there.
 */
export function masterOrderStatements(
  orderId: string,
  supplier: string,
  lines: readonly NewOrderLine[],
  binId: string,
  userId: string,
  ids: OrderIds,
): Statement[] {
  const out: Statement[] = [
    {
      sql: "INSERT INTO MasterOrders (id, reference_number, supplier_name, status, total_value_zar) VALUES ($1, $2, $3, $4, $5)",
      values: [orderId, ids.reference, supplier, "PENDING", 0],
    },
  ];
  for (const line of lines) {
    out.push({
      sql: "INSERT INTO OrderItems (id, master_order_id, sku, description, quantity_expected, unit_price_zar) VALUES ($1, $2, $3, $4, $5, $6)",
      values: [ids.itemId(), orderId, line.sku, line.desc, line.qty, 0],
    });
  }
  out.push({
    sql: "INSERT INTO AuditLogs (id, user_id, action, entity_type, entity_id, details) VALUES ($1, $2, $3, $4, $5, $6)",
    values: [
      ids.logId,
      userId,
      "CREATE",
      "MasterOrder",
      orderId,
      `Generated Master PO with ${lines.length} items. Staging Bin: ${binId}`,
    ],
  });
  return out;
}

/** Writes the statements one after another; a failure ends the run, those before it stay. */
export async function createMasterOrder(...args: Parameters<typeof masterOrderStatements>): Promise<void> {
  for (const s of masterOrderStatements(...args)) await writeThrough(s.sql, s.values);
}
