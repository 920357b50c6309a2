// PushedInvoices (this terminal's record of the draft bills it pushed) and
// InvoiceClaims at the endpoint (which station of a company pushes a numbered
// invoice).
import { cloudExecute, cloudQuery } from "../cloud";
import { cloudWrite, select, writeThrough } from "../store";

export async function pushedBefore(
  companyId: string,
  supplier: string,
  invoiceNo: string,
): Promise<{ id: unknown; pushed_at: unknown } | null> {
  const rows = await select<{ id: unknown; pushed_at: unknown }>(
    "SELECT id, pushed_at FROM PushedInvoices WHERE company_id = $1 AND supplier_name = $2 AND invoice_number = $3",
    [companyId, supplier, invoiceNo],
  );
  return rows[0] ?? null;
}

export async function recordPush(
  id: string,
  companyId: string,
  supplier: string,
  invoiceNo: string,
  order: unknown,
): Promise<void> {
  await writeThrough(
    "INSERT INTO PushedInvoices (id, company_id, supplier_name, invoice_number, order_details) VALUES ($1, $2, $3, $4, $5)",
    [id, companyId, supplier, invoiceNo, order],
  );
}

const CLAIM_KEY = "company_id = ? AND template_name = ? AND invoice_number = ?";

export interface HeldClaim {
  status: unknown;
  terminal_id: unknown;
  claimed_at: unknown;
  /** The endpoint's own clock when it was read. */
  now: unknown;
}

/** True when this insert made the claim; the primary key lets exactly one through, whichever station sends first. */
export async function insertClaim(key: readonly [string, string, string], me: string): Promise<boolean> {
  const inserted = await cloudExecute(
    "INSERT IGNORE INTO InvoiceClaims (company_id, template_name, invoice_number, status, terminal_id, claimed_at) VALUES (?, ?, ?, 'claimed', ?, CURRENT_TIMESTAMP)",
    [...key, me],
  );
  return inserted === 1;
}

export async function heldClaim(key: readonly [string, string, string]): Promise<HeldClaim | undefined> {
  const [held] = await cloudQuery<HeldClaim>(
    `SELECT status, terminal_id, claimed_at, CURRENT_TIMESTAMP AS now FROM InvoiceClaims WHERE ${CLAIM_KEY}`,
    [...key],
  );
  return held;
}

/** Taken over only if nobody changed the claim since it was read; true when it was. */
export async function takeOverClaim(
  key: readonly [string, string, string],
  me: string,
  held: HeldClaim,
): Promise<boolean> {
  const taken = await cloudExecute(
    `UPDATE InvoiceClaims SET terminal_id = ?, claimed_at = CURRENT_TIMESTAMP WHERE ${CLAIM_KEY} AND status = 'claimed' AND terminal_id = ? AND claimed_at = ?`,
    [me, ...key, held.terminal_id, held.claimed_at],
  );
  return taken === 1;
}

/** Queued like every write of this terminal, so it survives an endpoint that is down right now. */
export async function markClaimPushed(key: readonly [string, string, string], me: string): Promise<void> {
  await cloudWrite(
    `UPDATE InvoiceClaims SET status = 'pushed', claimed_at = CURRENT_TIMESTAMP WHERE ${CLAIM_KEY} AND terminal_id = ?`,
    [...key, me],
  );
}

export async function releaseClaim(key: readonly [string, string, string], me: string): Promise<void> {
  await cloudWrite(`DELETE FROM InvoiceClaims WHERE ${CLAIM_KEY} AND status = 'claimed' AND terminal_id = ?`, [
    ...key,
    me,
  ]);
}
