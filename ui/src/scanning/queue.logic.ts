// The scan queue processor's rules, free of the page and the store: the batch's
// lists, the page groups, what is pushed for an extracted invoice, the texts of the log and the audit trail,
// and the per-invoice lock that makes the duplicate guard's check, push and
// record one step.
import type { LineItem } from "../data/bridge";

import type { InvoiceReply } from "../documents/wire.logic";
import type { OcrWord } from "../documents/template.logic";

export type { InvoiceReply, OcrWord };

export interface BatchLists {
  pages: string[];
  combined: string[];
  single: string[];
  companyIds: string[];
}

function jsonList(value: unknown): string[] {
  if (value == null || value === "") return [];
  // Invalid JSON throws with the parser's message, which fails the batch.
  const v: unknown = JSON.parse(String(value));
  return Array.isArray(v) ? v.map((x) => String(x)) : [];
}

export function batchLists(b: {
  single_page_paths?: unknown;
  combined_emails?: unknown;
  single_page_emails?: unknown;
  company_ids?: unknown;
}): BatchLists {
  return {
    pages: jsonList(b.single_page_paths),
    combined: jsonList(b.combined_emails),
    single: jsonList(b.single_page_emails),
    companyIds: jsonList(b.company_ids),
  };
}

/** Pages in page order, in groups of `size` (the last one may be shorter). */
export function groupsOf<T>(items: readonly T[], size: number): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < items.length; i += size) out.push(items.slice(i, i + size));
  return out;
}

export function processingDetail(subject: string, id: string): string {
  return `Processing batch: "${subject || id}" (Sending email & OCR in parallel)...`;
}

export function pageDetail(p: number, n: number, subject: string): string {
  return `OCR & AI processing page ${p} of ${n} (Batch: ${subject})...`;
}

export interface InvoiceFields {
  invoiceNo: string;
  total: number;
  consultant: string;
  date: string;
  order: string | null;
}

const text = (v: unknown): string => (v == null ? "" : String(v));

export function todayUtc(now = new Date()): string {
  return now.toISOString().slice(0, 10);
}

export function invoiceFields(reply: InvoiceReply, now = new Date()): InvoiceFields {
  const total = Number.parseFloat(text(reply.invoiceTotal));
  return {
    invoiceNo: text(reply.invoiceNo) || "N/A",
    total: Number.isNaN(total) ? 0 : total,
    consultant: text(reply.consultant) || "N/A",
    date: text(reply.date) || todayUtc(now),
    order: text(reply.orderNo) || null,
  };
}

const isMarker = (v: string): boolean => v === "N/A" || v === "-";

/** The guard applies only to invoices that carry a number. */
export function guardsInvoice(invoiceNo: string): boolean {
  return invoiceNo !== "" && !isMarker(invoiceNo);
}

export function taxSettingOf(value: unknown): string {
  return text(value) || "Inclusive";
}

export interface DraftBillPayload {
  items: LineItem[];
  image_path: string;
  supplier_name: string;
  invoice_number: string | null;
  order_details: string | null;
  date: string;
  target_company: string;
  line_amount_type: string;
}

export function draftBillPayload(
  f: InvoiceFields,
  templateName: string,
  pagePath: string,
  companyId: string,
  tax: string,
): DraftBillPayload {
  return {
    items: [{ sku: "OCR-SUMMARY", desc: f.consultant, qty: 1, price: f.total }],
    image_path: pagePath,
    supplier_name: templateName,
    invoice_number: isMarker(f.invoiceNo) ? null : f.invoiceNo,
    order_details: f.order === null || isMarker(f.order) ? null : f.order,
    date: f.date,
    target_company: companyId,
    line_amount_type: tax,
  };
}

export function duplicateWarning(invoiceNo: string, templateName: string, pushedAt: unknown): string {
  return `[Duplicate Guard] Invoice ${invoiceNo} for ${templateName} was already pushed on ${text(pushedAt)}. Skipping push.`;
}

export function skipDuplicateDetails(templateName: string, invoiceNo: string, pushedAt: unknown): string {
  return `Skipped duplicate draft bill: '${templateName}', Invoice '${invoiceNo}' (Originally pushed at ${text(pushedAt)})`;
}

/** A push made on the local guard alone: the other stations of the company could not be asked. */
export function unclaimedPushDetails(templateName: string, invoiceNo: string, reason: string): string {
  return `Pushed draft bill: '${templateName}', Invoice '${invoiceNo}' checked against this station only; the other stations could not be asked (${reason})`;
}

/** Claims older than this were left by a station that stopped mid-push and may be taken over. */
export const CLAIM_TAKEOVER_MS = 10 * 60_000;

/**
 * Whether a claim found at the endpoint may be taken: one left "claimed" by
 * this same station, or for longer than CLAIM_TAKEOVER_MS by any station.
 * Times are the endpoint's own UTC texts, so clocks of terminals do not matter.
 */
export function claimTakeable(
  claim: { status: unknown; terminal_id: unknown; claimed_at: unknown },
  endpointNow: unknown,
  me: string,
): boolean {
  if (claim.status !== "claimed") return false;
  if (claim.terminal_id === me) return true;
  const at = Date.parse(String(claim.claimed_at).replace(" ", "T") + "Z");
  const now = Date.parse(String(endpointNow).replace(" ", "T") + "Z");
  return Number.isFinite(at) && Number.isFinite(now) && now - at > CLAIM_TAKEOVER_MS;
}

/** An error's message, else its text (the backend rejects with plain text). */
export function failureText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (e !== null && typeof e === "object" && "message" in e) return text((e as { message: unknown }).message);
  return text(e);
}

/**
 * Runs the tasks given for one key one after another, in call order; tasks of
 * different keys run side by side. A failing task does not stop the next.
 */
export class KeyedLock {
  private readonly tails = new Map<string, Promise<void>>();

  run<T>(key: string, task: () => Promise<T>): Promise<T> {
    const before = this.tails.get(key) ?? Promise.resolve();
    const result = before.then(task);
    const tail = result.then(
      () => undefined,
      () => undefined,
    );
    this.tails.set(key, tail);
    // The last task of a key removes its entry, so the map does not grow with every invoice.
    void tail.then(() => {
      if (this.tails.get(key) === tail) this.tails.delete(key);
    });
    return result;
  }

  get size(): number {
    return this.tails.size;
  }
}

/** The guard's key: company, template name and invoice number, unambiguously joined. */
export const guardKey = (companyId: string, templateName: string, invoiceNo: string): string =>
  JSON.stringify([companyId, templateName, invoiceNo]);
