// Cover sheets, free of the page: the sheet id, the sheet codes a scan found,
// and the queue batches a split scan becomes.
import type { CoverSplit } from "../data/bridge";
import type { CoverSheetRow } from "../data/coverSheets";
import { type RecipientSplit, type ScanResult, listOf } from "./station.logic";

/** Crockford's base-32 digits: no I, L, O or U to misread on a printed sheet. */
const ID_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
export const SHEET_ID_LENGTH = 10;
const SHEET_CODE = /^CVX1:([0-9A-HJKMNP-TV-Z]{10})$/;

export const ONLY_SHEET_TEXT =
  "The scan held only a cover sheet and no pages to send. Put the pages behind the sheet and scan again.";

/** A sheet id from random bytes (one character per byte; 32 divides 256, so every digit is as likely). */
export function sheetIdFrom(bytes: Uint8Array): string {
  if (bytes.length < SHEET_ID_LENGTH) throw new Error("not enough random bytes for a sheet id");
  let id = "";
  for (let i = 0; i < SHEET_ID_LENGTH; i++) id += ID_ALPHABET[bytes[i]! % 32];
  return id;
}

/** What a stored scan result says about codes: none at all, or the sheet ids among them (in page order, once each). */
export function sheetCodesOf(scanText: string): { routed: boolean; ids: string[] } {
  let parsed: unknown;
  try {
    parsed = JSON.parse(scanText);
  } catch {
    return { routed: false, ids: [] };
  }
  const pages = (parsed as { routing?: { pages?: unknown } } | null)?.routing?.pages;
  if (!Array.isArray(pages)) return { routed: false, ids: [] };
  const ids: string[] = [];
  for (const p of pages as Array<{ code?: { text?: unknown; damaged?: unknown } | null }>) {
    const text = p?.code && p.code.damaged !== true ? String(p.code.text ?? "") : "";
    const m = SHEET_CODE.exec(text);
    if (m && !ids.includes(m[1]!)) ids.push(m[1]!);
  }
  return { routed: true, ids };
}

/** The batch the screen's own choice makes: recipients, subject and notes. */
export interface LeadBatch {
  split: RecipientSplit;
  subject: string;
  notes: string;
}

export interface QueuedBatch extends LeadBatch {
  scan: ScanResult;
}

/** The recipients and companies a stored sheet routes to; a named company replaces the recipients' own. */
export function sheetSplit(row: CoverSheetRow): RecipientSplit {
  const company = row.company_id == null ? "" : String(row.company_id);
  return {
    combined: listOf(row.combined_emails),
    single: listOf(row.single_page_emails),
    companyIds: company ? [company] : listOf(row.company_ids),
  };
}

/** One queue batch per group of the split, in stack order. A group of a sheet not in `sheets` is the lead's. */
export function batchesOf(
  split: CoverSplit,
  sheets: ReadonlyMap<string, CoverSheetRow>,
  lead: LeadBatch,
): QueuedBatch[] {
  return split.batches.map((b) => {
    const scan: ScanResult = { pdf: b.pdf, singlePages: b.single_pages };
    const row = b.sheet == null ? undefined : sheets.get(b.sheet);
    if (!row) return { ...lead, scan };
    return { scan, split: sheetSplit(row), subject: row.subject == null ? "" : String(row.subject), notes: "" };
  });
}
