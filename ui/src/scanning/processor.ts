// The background scan queue processor: one loop at a time delivers queued
// batches, oldest first. A batch's e-mail and its pages are delivered side by
// side; pages go in groups of three, and a page that matches an auto-push
// template is read by the AI model and pushed to Xero as a draft bill for every
// company of the batch, guarded against pushing one invoice twice.
//
// The store, the commands, the page reading and the screen are passed in, so
// the loop itself can be exercised without a window (see processor.test.ts);
// queue.ts wires the real ones, the reading being the document pipeline's.
import { SCAN_QUEUE_NOT_INVOICE_LOG } from "../documents/messages.logic";
import {
  type DraftBillPayload,
  type OcrWord,
  KeyedLock,
  batchLists,
  draftBillPayload,
  duplicateWarning,
  failureText,
  groupsOf,
  guardKey,
  guardsInvoice,
  invoiceFields,
  pageDetail,
  processingDetail,
  skipDuplicateDetails,
  taxSettingOf,
  unclaimedPushDetails,
} from "./queue.logic";
import { documentJsonPath, pageWordsFrom } from "../documents/ocr.logic";
import type { QueuePageReading, TemplateRow } from "../documents/pipeline";
import type { SendScannedEmailArgs } from "../data/bridge";
import type { BatchRow } from "./station.logic";
import { logLine, reportError, reportShownError, reportWarning } from "../data/diagnostics";

/** The arguments of `send_scanned_email`. */
export type EmailArgs = SendScannedEmailArgs;

export interface QueueRow extends BatchRow {
  smtp_server?: unknown;
  smtp_port?: unknown;
  smtp_user?: unknown;
  smtp_pass?: unknown;
  smtp_encryption?: unknown;
}

/**
 * The shared duplicate guard's answer for one (company, template, invoice
 * number): this station holds the claim and pushes ("won"); another station
 * pushed it or is pushing it ("lost", with the time it claimed); the endpoint
 * could not be asked ("unreachable"), so only the local guard stands; or the
 * terminal shares no endpoint with anyone ("local").
 */
export type InvoiceClaim =
  { kind: "won" } | { kind: "lost"; claimedAt: unknown } | { kind: "unreachable"; reason: string } | { kind: "local" };

/** Statements and commands; each method is one statement or one command of the processor. */
export interface QueueBackend {
  nextQueued(): Promise<QueueRow | null>;
  markProcessing(id: string): Promise<void>;
  markCompleted(id: string): Promise<void>;
  markFailed(id: string, message: string): Promise<void>;
  templates(): Promise<TemplateRow[]>;
  /** null when absent or empty. */
  geminiKey(): Promise<string | null>;
  /** The current `smtp_pass` setting ("" when absent). */
  smtpPass(): Promise<string>;
  pushedBefore(companyId: string, supplier: string, invoiceNo: string): Promise<{ pushed_at: unknown } | null>;
  auditSkippedDuplicate(companyId: string, invoiceNo: string, details: string): Promise<void>;
  taxSetting(companyId: string): Promise<unknown>;
  recordPush(companyId: string, supplier: string, invoiceNo: string, order: string | null): Promise<void>;
  /** Claims the invoice at the endpoint, where only one station can win it. Never rejects. */
  claimInvoice(companyId: string, supplier: string, invoiceNo: string): Promise<InvoiceClaim>;
  /** The claimed invoice was pushed: it stays this station's for good. */
  markClaimPushed(companyId: string, supplier: string, invoiceNo: string): Promise<void>;
  /** The push failed: the claim is given back, so a retry (here or elsewhere) may push. */
  releaseClaim(companyId: string, supplier: string, invoiceNo: string): Promise<void>;
  /** An audit entry for a push made while the other stations could not be asked. */
  auditUnclaimedPush(companyId: string, invoiceNo: string, details: string): Promise<void>;
  sendScannedEmail(args: EmailArgs): Promise<void>;
  pushDraftBill(payload: DraftBillPayload): Promise<unknown>;
  /** The parsed JSON file at `path` (the scan's document.json). */
  readJson(path: string): Promise<unknown>;
}

/** How a page is read: the document pipeline's scan queue reading (documents/pipeline.ts). */
export type PageAutomation = QueuePageReading;
export type { TemplateRow };

export interface QueueViews {
  refreshStatusCard(): Promise<void>;
  refreshHistory(): Promise<void>;
  refreshLiveQueue(): Promise<void>;
  setDetail(text: string): void;
}

export interface Sounds {
  chime(): void;
  buzz(): void;
}

const noViews: QueueViews = {
  refreshStatusCard: async () => undefined,
  refreshHistory: async () => undefined,
  refreshLiveQueue: async () => undefined,
  setDetail: () => undefined,
};

/** The queue's record of what it delivered and pushed: read back when a bill or an e-mail is questioned. */
const note = (line: string): void => logLine(line);

const templateName = (t: TemplateRow): string => (t.name == null ? "" : String(t.name));

export class ScanQueueProcessor {
  private running = false;
  private views: QueueViews = noViews;
  /** Check, push and record of one (company, template, invoice number) run as one step within the terminal. */
  private readonly guard = new KeyedLock();

  constructor(
    private readonly backend: QueueBackend,
    private readonly automation: PageAutomation,
    private readonly sounds: Sounds,
  ) {}

  setViews(views: QueueViews): void {
    this.views = views;
  }

  isRunning(): boolean {
    return this.running;
  }

  private async refreshCardAndHistory(): Promise<void> {
    await this.views.refreshStatusCard();
    await this.views.refreshHistory();
  }

  /** Starts the loop unless it runs already; then it only refreshes the views (the loop finds new batches itself). */
  async trigger(): Promise<void> {
    if (this.running) {
      await this.refreshCardAndHistory();
      return;
    }
    this.running = true;
    try {
      for (;;) {
        await this.refreshCardAndHistory();
        const batch = await this.backend.nextQueued();
        if (!batch) break;
        await this.runBatch(batch);
      }
    } catch (e) {
      reportShownError("[ScanQueue] Queue worker encountered unexpected error:", e);
    } finally {
      this.running = false;
      await this.refreshCardAndHistory();
    }
  }

  /** Status writes are outside the delivery's try: their failure ends the loop. */
  private async runBatch(batch: QueueRow): Promise<void> {
    const id = String(batch.id);
    const subject = batch.subject == null ? "" : String(batch.subject);
    await this.backend.markProcessing(id);
    await this.refreshCardAndHistory();
    this.views.setDetail(processingDetail(subject, id));
    await this.views.refreshLiveQueue();

    let failure: { message: string } | null = null;
    try {
      const lists = batchLists(batch);
      // The first failure ends the wait; the other delivery goes on by itself.
      await Promise.all([this.deliverEmail(batch, lists), this.deliverPages(batch, lists.pages, lists.companyIds)]);
    } catch (e) {
      failure = { message: failureText(e) };
    }
    if (failure === null) {
      await this.backend.markCompleted(id);
      note(`[ScanQueue] Batch ${id} successfully completed!`);
      this.sounds.chime();
    } else {
      await this.backend.markFailed(id, failure.message);
      reportError(`[ScanQueue] Batch ${id} failed:`, failure.message);
      this.sounds.buzz();
    }
  }

  private async deliverEmail(batch: QueueRow, lists: { combined: string[]; single: string[]; pages: string[] }) {
    if (lists.combined.length === 0 && lists.single.length === 0) return;
    const id = String(batch.id);
    const stored = batch.smtp_pass == null ? "" : String(batch.smtp_pass);
    const pass = stored !== "" ? stored : await this.backend.smtpPass();
    note(`[ScanQueue] Sending emails for batch ${id}...`);
    try {
      await this.backend.sendScannedEmail({
        filePath: String(batch.file_path ?? ""),
        singlePagePaths: lists.pages,
        combinedEmails: lists.combined,
        singlePageEmails: lists.single,
        smtpServer: String(batch.smtp_server ?? ""),
        smtpPort: Number(batch.smtp_port ?? 0),
        smtpUser: String(batch.smtp_user ?? ""),
        smtpPass: pass,
        smtpEncryption: String(batch.smtp_encryption ?? ""),
        subject: String(batch.subject ?? ""),
        bodyNotes: String(batch.notes ?? ""),
      });
    } catch (e) {
      throw new Error("Email failed: " + failureText(e), { cause: e });
    }
    note(`[ScanQueue] Email successfully sent for batch ${id}`);
  }

  private async deliverPages(batch: QueueRow, pages: string[], companyIds: string[]): Promise<void> {
    if (pages.length === 0) return;
    // A failure of these two reads fails the batch.
    const templates = await this.backend.templates();
    const key = await this.backend.geminiKey();
    const subject = batch.subject == null ? "" : String(batch.subject);
    // The scan wrote every page's words once; they are read once per batch, when a page first needs them.
    let document: Promise<unknown> | null = null;
    const words = (path: string, p: number): Promise<OcrWord[]> => {
      document ??= this.backend.readJson(documentJsonPath(String(batch.file_path ?? "")));
      return document.then((doc) => pageWordsFrom(doc, path, p));
    };
    const n = pages.length;
    let p = 0;
    for (const group of groupsOf(pages, 3)) {
      await Promise.all(
        group.map((path) => {
          const position = ++p;
          return this.deliverPage(path, position, n, subject, words, templates, key, companyIds).catch((e) =>
            reportShownError(`[ScanQueue] Error processing page ${path}:`, e),
          );
        }),
      );
    }
  }

  private async deliverPage(
    path: string,
    p: number,
    n: number,
    subject: string,
    words: (path: string, p: number) => Promise<OcrWord[]>,
    templates: TemplateRow[],
    key: string | null,
    companyIds: string[],
  ): Promise<void> {
    this.views.setDetail(pageDetail(p, n, subject));
    await this.views.refreshLiveQueue();
    const pageWords = await words(path, p);
    if (pageWords.length === 0) return;
    const match = this.automation.matchAutoPushTemplate(pageWords, templates);
    if (!match || !key) return;
    const name = templateName(match.template);
    note(`[ScanQueue] Auto pushing page ${path} to Xero using template ${name}`);
    const reply = await this.automation.extractInvoice(match.words, key, this.automation.supplierRules(match.template));
    if (!reply) return;
    if (reply.isValidInvoice !== true) {
      note(SCAN_QUEUE_NOT_INVOICE_LOG);
      return;
    }
    const fields = invoiceFields(reply);
    for (const companyId of companyIds) {
      const push = () => this.pushForCompany(fields, name, path, companyId);
      if (guardsInvoice(fields.invoiceNo)) {
        await this.guard.run(guardKey(companyId, name, fields.invoiceNo), push);
      } else {
        await push();
      }
    }
  }

  private async pushForCompany(
    fields: ReturnType<typeof invoiceFields>,
    name: string,
    path: string,
    companyId: string,
  ): Promise<void> {
    let claim: InvoiceClaim = { kind: "local" };
    if (guardsInvoice(fields.invoiceNo)) {
      const skip = async (pushedAt: unknown) => {
        reportWarning(duplicateWarning(fields.invoiceNo, name, pushedAt));
        this.sounds.buzz();
        await this.backend.auditSkippedDuplicate(
          companyId,
          fields.invoiceNo,
          skipDuplicateDetails(name, fields.invoiceNo, pushedAt),
        );
      };
      const earlier = await this.backend.pushedBefore(companyId, name, fields.invoiceNo);
      if (earlier) return skip(earlier.pushed_at);
      // This station's own record says no; the other stations of the company may know better.
      claim = await this.backend.claimInvoice(companyId, name, fields.invoiceNo);
      if (claim.kind === "lost") return skip(claim.claimedAt);
    }
    let tax: string;
    try {
      tax = taxSettingOf(await this.backend.taxSetting(companyId));
    } catch {
      tax = "Inclusive";
    }
    try {
      await this.backend.pushDraftBill(draftBillPayload(fields, name, path, companyId, tax));
    } catch (e) {
      if (claim.kind === "won")
        await this.backend.releaseClaim(companyId, name, fields.invoiceNo).catch(() => undefined);
      throw e;
    }
    if (claim.kind === "won") await this.backend.markClaimPushed(companyId, name, fields.invoiceNo);
    await this.backend.recordPush(companyId, name, fields.invoiceNo, fields.order);
    if (claim.kind === "unreachable")
      await this.backend.auditUnclaimedPush(
        companyId,
        fields.invoiceNo,
        unclaimedPushDetails(name, fields.invoiceNo, claim.reason),
      );
    note(`[ScanQueue] Successfully pushed page to Xero for company ${companyId} (Tax: ${tax})!`);
  }
}
