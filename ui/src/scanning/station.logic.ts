// The scanner station's rules, free of the page: recipients and their split,
// the recent subjects, the SMTP completeness check, the batch row, and what the
// history, the status card and the live queue window show for the stored batches.
import type { ScanAnswer } from "../data/bridge";
import { leadingInteger } from "../data/smtp.logic";

export const DEFAULT_SUBJECT = "Zelvan Scan";
export const RECENT_SUBJECTS_MAX = 5;

/** `smtp_subject` trimmed, or "Zelvan Scan" when absent or blank. */
export function defaultSubject(stored: unknown): string {
  const s = stored == null ? "" : String(stored).trim();
  return s || DEFAULT_SUBJECT;
}

export interface UserRow {
  name?: unknown;
  surname?: unknown;
  email?: unknown;
  company_id?: unknown;
  scan_format?: unknown;
}

export interface Recipient {
  email: string;
  /** Empty when the user has no company. */
  companyId: string;
  scanFormat: string;
  label: string;
}

const str = (v: unknown): string => (v == null ? "" : String(v));

export function recipientOf(user: UserRow): Recipient {
  const email = str(user.email);
  return {
    email,
    companyId: str(user.company_id),
    scanFormat: user.scan_format == null ? "combined" : String(user.scan_format),
    label: `${str(user.name)} ${str(user.surname)} (${email})`,
  };
}

export interface RecipientSplit {
  combined: string[];
  single: string[];
  /** Non-empty company ids in list order, duplicates kept. */
  companyIds: string[];
}

/** Scan format "single" gets one attachment per page; any other value the combined document. */
export function splitRecipients(ticked: readonly Recipient[]): RecipientSplit {
  const out: RecipientSplit = { combined: [], single: [], companyIds: [] };
  for (const r of ticked) {
    (r.scanFormat === "single" ? out.single : out.combined).push(r.email);
    if (r.companyId) out.companyIds.push(r.companyId);
  }
  return out;
}

/** The stored `recent_subjects` value; absent gives none. Invalid JSON throws (the caller logs it). */
export function parseRecentSubjects(value: unknown): string[] {
  if (value == null || value === "") return [];
  const parsed: unknown = JSON.parse(String(value));
  return Array.isArray(parsed) ? parsed.map((s) => String(s)) : [];
}

/** The subject in front, earlier copies of it dropped, at most five kept. */
export function withRecentSubject(stored: readonly string[], subject: string): string[] {
  const next = [subject, ...stored.filter((s) => s !== subject)];
  if (next.length > RECENT_SUBJECTS_MAX) next.pop();
  return next;
}

export interface QueueSmtp {
  server: string;
  port: number | null;
  user: string;
  pass: string;
  encryption: string;
  defaultSubject: string;
}

/** The SMTP values as the station reads them from every settings row at queueing time. */
export function smtpFromSettings(rows: ReadonlyArray<{ key: unknown; value: unknown }>): QueueSmtp {
  const map = new Map<string, string>();
  for (const r of rows) map.set(str(r.key), str(r.value));
  return {
    server: map.get("smtp_server") ?? "",
    port: leadingInteger(map.get("smtp_port") ?? ""),
    user: map.get("smtp_user") ?? "",
    pass: map.get("smtp_pass") ?? "",
    encryption: map.get("smtp_encryption") || "starttls",
    defaultSubject: defaultSubject(map.get("smtp_subject")),
  };
}

export function smtpComplete(s: QueueSmtp): boolean {
  return s.server !== "" && s.user !== "" && s.pass !== "" && s.port !== null && s.port !== 0;
}

/** The files of a scan that a batch carries. */
export type ScanResult = Pick<ScanAnswer, "pdf" | "singlePages">;

/** The values of a new batch, in the queue's column order; the password stays out of the queue. */
export function batchValues(
  id: string,
  scan: ScanResult,
  split: RecipientSplit,
  subject: string,
  notes: string,
  smtp: QueueSmtp,
): unknown[] {
  return [
    id,
    scan.pdf,
    JSON.stringify(scan.singlePages),
    JSON.stringify(split.combined),
    JSON.stringify(split.single),
    JSON.stringify(split.companyIds),
    subject,
    notes,
    smtp.server,
    smtp.port,
    smtp.user,
    "",
    smtp.encryption,
  ];
}

// ---------------------------------------------------------------- stored batches

export interface BatchRow {
  id: string;
  file_path?: unknown;
  single_page_paths?: unknown;
  combined_emails?: unknown;
  single_page_emails?: unknown;
  company_ids?: unknown;
  subject?: unknown;
  notes?: unknown;
  status?: unknown;
  error_message?: unknown;
  created_at?: unknown;
  completed_at?: unknown;
}

/** Database times are UTC without a zone mark; a text without "Z" is read with one. */
export function parseDbTime(text: unknown): Date | null {
  if (text == null || text === "") return null;
  let s = String(text);
  if (!s.includes("Z")) s += "Z";
  // SQLite writes "YYYY-MM-DD HH:MM:SS"; the T form is what every engine reads.
  const d = new Date(s.replace(" ", "T"));
  return Number.isNaN(d.getTime()) ? null : d;
}

export const subjectOrDefault = (b: BatchRow): string => str(b.subject) || DEFAULT_SUBJECT;

/** A JSON list of the row; absent, unreadable or not a list gives none. */
export function listOf(value: unknown): string[] {
  if (value == null || value === "") return [];
  try {
    const v: unknown = JSON.parse(String(value));
    return Array.isArray(v) ? v.map((x) => String(x)) : [];
  } catch {
    return [];
  }
}

export function recipientCount(b: BatchRow): number {
  return listOf(b.combined_emails).length + listOf(b.single_page_emails).length;
}

export const recipientsText = (n: number): string => `${n} recipient${n === 1 ? "" : "s"}`;

export function truncate(text: string, max: number): string {
  return text.length > max ? text.slice(0, max) + "..." : text;
}

export interface StatusLook {
  text: string;
  cls: string;
  pulsing: boolean;
}

export function statusLook(status: unknown): StatusLook {
  switch (status) {
    case "COMPLETED":
      return { text: "✓ Completed", cls: "badge badge-completed", pulsing: false };
    case "PROCESSING":
      return { text: "⚙ Processing", cls: "badge badge-processing", pulsing: true };
    case "QUEUED":
      return { text: "⏳ Queued", cls: "badge badge-queued", pulsing: false };
    case "FAILED":
      return { text: "✕ Failed", cls: "badge badge-failed", pulsing: false };
    default:
      return { text: str(status), cls: "badge", pulsing: false };
  }
}

/** The error (shortened, the whole text as a tooltip), else the notes, else the fallback. */
export function detailsOf(b: BatchRow, max: number, fallback: string): { text: string; title: string | null } {
  const error = str(b.error_message);
  if (error) return { text: truncate(error, max), title: error };
  const notes = str(b.notes);
  return { text: notes || fallback, title: null };
}

export interface HistoryRow {
  id: string;
  time: Date | null;
  subject: string;
  recipients: string;
  status: StatusLook;
  details: { text: string; title: string | null };
  /** "↻ Retry": failed batches, and a batch left "PROCESSING" by a run that ended (no loop running). */
  canRetry: boolean;
}

export function historyRow(b: BatchRow, processorRunning: boolean): HistoryRow {
  return {
    id: b.id,
    time: parseDbTime(b.created_at),
    subject: subjectOrDefault(b),
    recipients: recipientsText(recipientCount(b)),
    status: statusLook(b.status),
    details: detailsOf(b, 40, "None"),
    canRetry: b.status === "FAILED" || (b.status === "PROCESSING" && !processorRunning),
  };
}

export function statusCardTitle(n: number): string {
  return `Background Queue Active: ${n} ${n === 1 ? "Batch" : "Batches"} Remaining`;
}

export const inQueueText = (n: number): string => `${n} in queue`;

export interface LiveQueue {
  processing: BatchRow[];
  /** Oldest first. */
  waiting: BatchRow[];
  /** The ten newest completed or failed batches. */
  recent: BatchRow[];
  badge: string;
  active: number;
}

function createdMs(b: BatchRow): number {
  return parseDbTime(b.created_at)?.getTime() ?? 0;
}

/** `rows` as the live-queue statement gives them: newest first. */
export function liveQueue(rows: readonly BatchRow[]): LiveQueue {
  const processing = rows.filter((b) => b.status === "PROCESSING");
  // The sort is stable: batches queued within one second keep the store's order, as the processor sees them.
  const waiting = rows.filter((b) => b.status === "QUEUED").sort((a, b) => createdMs(a) - createdMs(b));
  const recent = rows.filter((b) => b.status === "COMPLETED" || b.status === "FAILED").slice(0, 10);
  const active = processing.length + waiting.length;
  return { processing, waiting, recent, badge: inQueueText(active), active };
}

/** "{n} Scanned Page(s)": the single-page files, 1 when there are none. */
export function pagesText(b: BatchRow): string {
  const n = listOf(b.single_page_paths).length || 1;
  return `${n} Scanned Page${n === 1 ? "" : "s"}`;
}

export function cancelQuestion(b: BatchRow): string {
  return `Remove batch "${str(b.subject) || b.id}" from the queue?`;
}
