// The terminal's one scan queue processor, wired to the store, the commands,
// the AI request and the feedback sounds; started once at start-up.
import { writeAudit } from "../data/audit";
import { pushedInvoiceId } from "../data/ids";
import { invoke } from "../data/bridge";
import { revealSetting } from "../data/secrets";
import { cloudConfigured } from "../data/cloud";
import { errorText } from "../data/errors";
import { heartbeatId } from "../data/ping";
import { session } from "../data/session";
import { taxSetting } from "../data/repo/companies";
import {
  heldClaim,
  insertClaim,
  markClaimPushed,
  pushedBefore,
  recordPush,
  releaseClaim,
  takeOverClaim,
} from "../data/repo/pushedInvoices";
import { markCompleted, markFailed, markProcessing, oldestQueued } from "../data/repo/scanQueue";
import { settingValue } from "../data/repo/settings";
import { allTemplates } from "../data/repo/templates";
import { registerStartupStep } from "../shell/startup";
import { exposeForTests } from "../testhooks";
import { playChime, playErrorBuzz } from "../shell/sounds";
import { documents } from "../documents/steps";
import {
  type InvoiceClaim,
  type QueueBackend,
  type QueueRow,
  type QueueViews,
  ScanQueueProcessor,
  type TemplateRow,
} from "./processor";
import { claimTakeable } from "./queue.logic";

// This page's name in the claims table: the terminal's health id, made unique
// per run so two unnamed stations of one warehouse never pass for each other.
const claimant = (() => {
  const tag = Array.from(crypto.getRandomValues(new Uint8Array(4)), (b) => b.toString(16).padStart(2, "0")).join("");
  return () => heartbeatId(session.terminalName, session.boundWarehouseId) + "#" + tag;
})();

async function claimAtEndpoint(companyId: string, supplier: string, invoiceNo: string): Promise<InvoiceClaim> {
  if (!(await cloudConfigured())) return { kind: "local" };
  const key = [companyId, supplier, invoiceNo] as const;
  const me = claimant();
  try {
    if (await insertClaim(key, me)) return { kind: "won" };
    const held = await heldClaim(key);
    if (!held) return { kind: "unreachable", reason: "the claim vanished while it was read" };
    if (!claimTakeable(held, held.now, me)) return { kind: "lost", claimedAt: held.claimed_at };
    return (await takeOverClaim(key, me, held)) ? { kind: "won" } : { kind: "lost", claimedAt: held.claimed_at };
  } catch (e) {
    return { kind: "unreachable", reason: errorText(e) };
  }
}

async function setting(key: string): Promise<string | null> {
  const v = await settingValue(key);
  return v == null || v === "" ? null : String(v);
}

function decodeBase64Utf8(b64: string): string {
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new TextDecoder().decode(bytes);
}

const backend: QueueBackend = {
  nextQueued: () => oldestQueued<QueueRow>(),
  markProcessing,
  markCompleted,
  markFailed,
  templates: () => allTemplates<TemplateRow>(),
  async geminiKey() {
    return revealSetting("gemini_api_key", await setting("gemini_api_key"));
  },
  async smtpPass() {
    return (await revealSetting("smtp_pass", await setting("smtp_pass"))) ?? "";
  },
  pushedBefore,
  async auditSkippedDuplicate(companyId, invoiceNo, details) {
    await writeAudit({
      companyId,
      action: "SKIP_DUPLICATE",
      entityType: "XeroDraftBill",
      entityId: invoiceNo,
      details,
    });
  },
  taxSetting,
  async recordPush(companyId, supplier, invoiceNo, order) {
    await recordPush(pushedInvoiceId(), companyId, supplier, invoiceNo, order);
  },
  claimInvoice: claimAtEndpoint,
  markClaimPushed: (companyId, supplier, invoiceNo) => markClaimPushed([companyId, supplier, invoiceNo], claimant()),
  releaseClaim: (companyId, supplier, invoiceNo) => releaseClaim([companyId, supplier, invoiceNo], claimant()),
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

export const scanQueue = new ScanQueueProcessor(backend, documents.queueReading(), {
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
