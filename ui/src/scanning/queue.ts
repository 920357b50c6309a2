// The terminal's one scan queue processor, wired to the store, the commands,
// the AI request and the feedback sounds; started once at start-up.
import { writeAudit } from "../data/audit";
import { pushedInvoiceId } from "../data/ids";
import { invoke } from "../data/bridge";
import { revealSetting } from "../data/secrets";
import { cloudConfigured, cloudExecute, cloudQuery } from "../data/cloud";
import { errorText } from "../data/errors";
import { heartbeatId } from "../data/ping";
import { session } from "../data/session";
import { cloudWrite, select, writeThrough } from "../data/store";
import { registerStartupStep } from "../shell/startup";
import { exposeForTests } from "../testhooks";
import { playChime, playErrorBuzz } from "../shell/sounds";
import { pageAutomation } from "./automation";
import { type InvoiceClaim, type QueueBackend, type QueueRow, type QueueViews, ScanQueueProcessor } from "./processor";
import { claimTakeable } from "./queue.logic";

// This page's name in the claims table: the terminal's health id, made unique
// per run so two unnamed stations of one warehouse never pass for each other.
const claimant = (() => {
  const tag = Array.from(crypto.getRandomValues(new Uint8Array(4)), (b) => b.toString(16).padStart(2, "0")).join("");
  return () => heartbeatId(session.terminalName, session.boundWarehouseId) + "#" + tag;
})();

const CLAIM_KEY = "company_id = ? AND template_name = ? AND invoice_number = ?";

async function claimAtEndpoint(companyId: string, supplier: string, invoiceNo: string): Promise<InvoiceClaim> {
  if (!(await cloudConfigured())) return { kind: "local" };
  const key = [companyId, supplier, invoiceNo];
  const me = claimant();
  try {
    // The primary key lets exactly one insert through, whichever station sends it first.
    const inserted = await cloudExecute(
      "INSERT IGNORE INTO InvoiceClaims (company_id, template_name, invoice_number, status, terminal_id, claimed_at) VALUES (?, ?, ?, 'claimed', ?, CURRENT_TIMESTAMP)",
      [...key, me],
    );
    if (inserted === 1) return { kind: "won" };
    const [held] = await cloudQuery<{ status: unknown; terminal_id: unknown; claimed_at: unknown; now: unknown }>(
      `SELECT status, terminal_id, claimed_at, CURRENT_TIMESTAMP AS now FROM InvoiceClaims WHERE ${CLAIM_KEY}`,
      key,
    );
    if (!held) return { kind: "unreachable", reason: "the claim vanished while it was read" };
    if (!claimTakeable(held, held.now, me)) return { kind: "lost", claimedAt: held.claimed_at };
    // Taken over only if nobody changed the claim since it was read.
    const taken = await cloudExecute(
      `UPDATE InvoiceClaims SET terminal_id = ?, claimed_at = CURRENT_TIMESTAMP WHERE ${CLAIM_KEY} AND status = 'claimed' AND terminal_id = ? AND claimed_at = ?`,
      [me, ...key, held.terminal_id, held.claimed_at],
    );
    return taken === 1 ? { kind: "won" } : { kind: "lost", claimedAt: held.claimed_at };
  } catch (e) {
    return { kind: "unreachable", reason: errorText(e) };
  }
}

async function setting(sql: string): Promise<string | null> {
  const rows = await select<{ value: unknown }>(sql);
  const v = rows[0]?.value;
  return v == null || v === "" ? null : String(v);
}

function decodeBase64Utf8(b64: string): string {
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new TextDecoder().decode(bytes);
}

const backend: QueueBackend = {
  async nextQueued() {
    const rows = await select<QueueRow>(
      "SELECT * FROM ScanQueue WHERE status = 'QUEUED' ORDER BY created_at ASC LIMIT 1",
    );
    return rows[0] ?? null;
  },
  async markProcessing(id) {
    await writeThrough("UPDATE ScanQueue SET status = 'PROCESSING' WHERE id = $1", [id]);
  },
  async markCompleted(id) {
    await writeThrough("UPDATE ScanQueue SET status = 'COMPLETED', completed_at = CURRENT_TIMESTAMP WHERE id = $1", [
      id,
    ]);
  },
  async markFailed(id, message) {
    await writeThrough(
      "UPDATE ScanQueue SET status = 'FAILED', error_message = $1, completed_at = CURRENT_TIMESTAMP WHERE id = $2",
      [message, id],
    );
  },
  templates: () => select("SELECT * FROM OcrTemplates"),
  async geminiKey() {
    return revealSetting(
      "gemini_api_key",
      await setting("SELECT value FROM SystemSettings WHERE key = 'gemini_api_key'"),
    );
  },
  async smtpPass() {
    return (
      (await revealSetting("smtp_pass", await setting("SELECT value FROM SystemSettings WHERE key = 'smtp_pass'"))) ??
      ""
    );
  },
  async pushedBefore(companyId, supplier, invoiceNo) {
    const rows = await select<{ id: unknown; pushed_at: unknown }>(
      "SELECT id, pushed_at FROM PushedInvoices WHERE company_id = $1 AND supplier_name = $2 AND invoice_number = $3",
      [companyId, supplier, invoiceNo],
    );
    return rows[0] ?? null;
  },
  async auditSkippedDuplicate(companyId, invoiceNo, details) {
    await writeAudit({
      companyId,
      action: "SKIP_DUPLICATE",
      entityType: "XeroDraftBill",
      entityId: invoiceNo,
      details,
    });
  },
  async taxSetting(companyId) {
    const rows = await select<{ tax_setting: unknown }>("SELECT tax_setting FROM Companies WHERE id = $1", [companyId]);
    return rows[0]?.tax_setting ?? null;
  },
  async recordPush(companyId, supplier, invoiceNo, order) {
    await writeThrough(
      "INSERT INTO PushedInvoices (id, company_id, supplier_name, invoice_number, order_details) VALUES ($1, $2, $3, $4, $5)",
      [pushedInvoiceId(), companyId, supplier, invoiceNo, order],
    );
  },
  claimInvoice: claimAtEndpoint,
  async markClaimPushed(companyId, supplier, invoiceNo) {
    // Queued like every write of this terminal, so it survives an endpoint that is down right now.
    await cloudWrite(
      `UPDATE InvoiceClaims SET status = 'pushed', claimed_at = CURRENT_TIMESTAMP WHERE ${CLAIM_KEY} AND terminal_id = ?`,
      [companyId, supplier, invoiceNo, claimant()],
    );
  },
  async releaseClaim(companyId, supplier, invoiceNo) {
    await cloudWrite(`DELETE FROM InvoiceClaims WHERE ${CLAIM_KEY} AND status = 'claimed' AND terminal_id = ?`, [
      companyId,
      supplier,
      invoiceNo,
      claimant(),
    ]);
  },
  async auditUnclaimedPush(companyId, invoiceNo, details) {
    await writeAudit({
      companyId,
      action: "PUSH_UNCLAIMED",
      entityType: "XeroDraftBill",
      entityId: invoiceNo,
      details,
    });
  },
  async sendScannedEmail(args) {
    await invoke("send_scanned_email", { ...args });
  },
  pushDraftBill: (payload) => invoke("push_to_xero_draft_bill", { payload }),
  async readJson(path) {
    return JSON.parse(decodeBase64Utf8(await invoke("read_file_base64", { path })));
  },
};

export const scanQueue = new ScanQueueProcessor(backend, pageAutomation, {
  chime: playChime,
  buzz: playErrorBuzz,
});

/** Starts the processor unless it runs; callers do not wait for it. */
export function triggerScanQueueProcessing(): Promise<void> {
  return scanQueue.trigger();
}

export function setQueueViews(views: QueueViews): void {
  scanQueue.setViews(views);
}

export const isScanQueueRunning = (): boolean => scanQueue.isRunning();

// Batches queued in an earlier run, or while the window was closed at another desk, go out at start-up.
registerStartupStep(() => {
  void triggerScanQueueProcessing();
});

exposeForTests({ triggerScanQueueProcessing });
