// The UI's one door to the backend: typed wrappers around window.__SHELL__.
// Every other module reaches the backend through these functions and never
// touches the global. The command map below is the backend's command table as
// the page sees it: a wrong command name, a missing or mistyped argument or a
// misread result fails the type check instead of failing at run time.

import { BridgeError, type Envelope, decodeAnswer } from "./bridgeError";
export { BridgeError, type ErrorKind, errorKind } from "./bridgeError";

export interface ExecuteResult {
  rowsAffected: number;
  lastInsertId: number;
}

export type SqlValue = string | number | boolean | null;
export type Row = Record<string, SqlValue>;

export interface SqlHandle {
  readonly path: string;
  select<T = Row>(sql: string, values?: unknown[]): Promise<T[]>;
  execute(sql: string, values?: unknown[]): Promise<ExecuteResult>;
  /** The statements commit together in one transaction, or none does (rejects with the first failure). */
  executeBatch(statements: { sql: string; values?: unknown[] }[]): Promise<ExecuteResult[]>;
  close(): Promise<boolean>;
}

export interface ShellConfig {
  cloudUrl: string;
  cloudApiKey: string;
  /** The initial super-administrator's PIN in its stored form (a salted hash); "" when none is set. */
  superadminPinDigest: string;
  /** The initial badge in its stored form (the installation's keyed hash); "" when none is set. */
  superadminBadge: string;
  geminiUrl: string;
  openaiUrl: string;
}

/** One scanner as discovery reports it; `name` goes back to the backend as `deviceId`. */
export interface ScannerInfo {
  id: string;
  name: string;
}

/** One organisation reachable with a company's Xero connection. */
export interface XeroTenant {
  id: string;
  name: string;
}

/**
 * One line of a supplier document, as extraction reads it, the inbound desk
 * holds it and a draft bill takes it; `sku` is required by the backend but not
 * sent on to Xero.
 */
export interface LineItem {
  sku: string;
  desc: string;
  qty: number;
  price: number;
}

/** One recognised word; the box is in pixels of the recognised image, origin top left. */
export interface OcrWord {
  text: string;
  x: number;
  y: number;
  w: number;
  h: number;
}

/** What process_ocr_winrt answers (as JSON text): the decoded size and every word in reading order. */
export interface OcrPageResult {
  /** 0 when the decoder could not tell. */
  width: number;
  height: number;
  words: OcrWord[];
}

/** What scan_document answers (as JSON text, or an older engine's bare PDF path). */
export interface ScanAnswer {
  pdf: string;
  singlePages: string[];
  /** The first page as an image, when the engine made one. */
  preview: string | null;
}

/** The argument of `push_to_xero_draft_bill`; its members keep their own snake-case keys. */
export interface PushDraftBillPayload {
  items: LineItem[];
  image_path?: string | null;
  supplier_name?: string | null;
  invoice_number?: string | null;
  order_details?: string | null;
  date?: string | null;
  target_company?: string | null;
  line_amount_type?: string | null;
}

/** The connection settings every SMTP command takes. `smtpPort` must fit 0–65535. */
export interface SmtpConnectionArgs {
  smtpServer: string;
  smtpPort: number;
  smtpUser: string;
  smtpPass: string;
  smtpEncryption: string;
}

export interface SendScannedEmailArgs extends SmtpConnectionArgs {
  filePath: string;
  singlePagePaths: string[];
  combinedEmails: string[];
  singlePageEmails: string[];
  subject: string;
  bodyNotes: string;
}

type NoArgs = Record<string, never>;

/** Command name → argument object and success result. A failure always rejects with a BridgeError. */
export interface Commands {
  greet: { args: { name: string }; result: string };
  read_file_base64: { args: { path: string }; result: string };
  check_xero_auth_status: { args: { companyId: string }; result: { connected: boolean } };
  test_smtp_connection: { args: SmtpConnectionArgs; result: string };
  send_scanned_email: { args: SendScannedEmailArgs; result: null };
  /** `bytes` are 0–255 each; the result is the full path of the written file. */
  save_temp_image: { args: { filename: string; bytes: number[] }; result: string };
  trigger_sync: { args: NoArgs; result: string };
  /** The result is text holding the page result's JSON. */
  process_ocr_winrt: { args: { filePath: string }; result: string };
  search_scanners: { args: NoArgs; result: ScannerInfo[] };
  /** The result is the scan result's compact JSON text. */
  scan_document: { args: { deviceId: string }; result: string };
  start_xero_auth: { args: { companyId: string }; result: null };
  get_xero_tenants: { args: { companyId: string }; result: XeroTenant[] };
  push_to_xero_draft_bill: { args: { payload: PushDraftBillPayload }; result: string };
  /** The stored (protected) form of a secret setting's value; "" stays "". */
  protect_setting: { args: { key: SecretSettingKey; value: string }; result: string };
  /** The plain value of a stored secret setting; a plain value of an earlier terminal comes back as it is. */
  reveal_setting: { args: { key: SecretSettingKey; value: string }; result: string };
  /** Writes the sheet's PDF, opens it with the system's viewer; the result is the PDF's path. */
  make_cover_sheet: { args: { id: string; subject: string; recipients: string[]; company: string }; result: string };
  /** Copies a made sheet into the Documents folder; the result is the copy's path. */
  save_cover_sheet: { args: { id: string }; result: string };
  /** Splits a scan result text by the known sheet ids. */
  split_cover_batches: { args: { scan: string; sheets: string[]; lookupFailure: string }; result: CoverSplit };
  /** Appends one line to corvane.log in the terminal's state folder (rotating, five files of 1 MB). */
  write_diagnostic: { args: { line: string }; result: null };
  /** The stored form of a PIN: a salted argon2id hash. */
  hash_pin: { args: { pin: string }; result: string };
  /** Whether the PIN opens the stored form; "legacy" for an old form that the login replaces. */
  verify_pin: { args: { stored: string; pin: string }; result: CredentialVerdict };
  /** The stored form of a badge code: a keyed hash, the same on every terminal of the installation. */
  badge_digest: { args: { badge: string }; result: string };
  /** Whether the badge is the stored one; "legacy" for a plain badge that the login replaces. */
  verify_badge: { args: { stored: string; badge: string }; result: CredentialVerdict };
}

/** One routed group of a split scan: its own document, page PDFs and words. */
export interface CoverBatch {
  sheet: string | null;
  pdf: string;
  json: string;
  single_pages: string[];
}
export interface CoverSplit {
  batches: CoverBatch[];
  /** Known sheets found in the stack. */
  sheets: number;
  /** Why pages were not routed as they looked, and sheets with nothing behind them (also in the scanner log). */
  notes: string[];
}
export type CredentialVerdict = "match" | "legacy" | "no";
export type SecretSettingKey = "smtp_pass" | "openai_api_key" | "gemini_api_key";

const isText = (v: unknown): boolean => typeof v === "string";
const isNull = (v: unknown): boolean => v === null;
const isNamedList = (v: unknown): boolean =>
  Array.isArray(v) &&
  v.every(
    (e) => e !== null && typeof e === "object" && isText((e as ScannerInfo).id) && isText((e as ScannerInfo).name),
  );

/** Each command's answer is checked once, here, before any screen reads it. */
const RESULT_CHECKS: { [K in keyof Commands]: (v: unknown) => boolean } = {
  greet: isText,
  read_file_base64: isText,
  check_xero_auth_status: (v) =>
    v !== null && typeof v === "object" && typeof (v as { connected?: unknown }).connected === "boolean",
  test_smtp_connection: isText,
  send_scanned_email: isNull,
  save_temp_image: isText,
  trigger_sync: isText,
  process_ocr_winrt: isText,
  search_scanners: isNamedList,
  scan_document: isText,
  start_xero_auth: isNull,
  get_xero_tenants: isNamedList,
  push_to_xero_draft_bill: isText,
  protect_setting: isText,
  reveal_setting: isText,
  write_diagnostic: isNull,
  hash_pin: isText,
  verify_pin: (v) => v === "match" || v === "legacy" || v === "no",
  badge_digest: isText,
  verify_badge: (v) => v === "match" || v === "legacy" || v === "no",
  make_cover_sheet: isText,
  save_cover_sheet: isText,
  split_cover_batches: (v) =>
    v !== null &&
    typeof v === "object" &&
    Array.isArray((v as CoverSplit).batches) &&
    Array.isArray((v as CoverSplit).notes) &&
    typeof (v as CoverSplit).sheets === "number",
};
export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]["args"];
export type CommandResult<K extends CommandName> = Commands[K]["result"];

/** Backend → page events and their payloads. */
export interface ShellEvents {
  "xero-auth-success": null;
  /** The error text of the failed exchange or save. */
  "xero-auth-error": string;
}
export type EventName = keyof ShellEvents;

interface ShellGlobal {
  listen(event: string, handler: (e: { event: string; payload: unknown }) => void): () => void;
  envelope: {
    invoke(name: string, args: object): Promise<Envelope>;
    sql(op: string, db: string, sql?: string, values?: unknown): Promise<Envelope>;
    version(): Promise<Envelope>;
    config(): Promise<Envelope>;
  };
}

declare global {
  interface Window {
    __SHELL__?: ShellGlobal;
  }
}

function shell(): ShellGlobal {
  const s = window.__SHELL__;
  if (!s) throw new Error("The desktop shell is not available");
  return s;
}

/**
 * Invokes a backend command. Resolves with its result; rejects with a
 * BridgeError (the backend's text and the failure's kind). Commands without
 * arguments take none.
 */
export async function invoke<K extends CommandName>(
  name: K,
  ...args: CommandArgs<K> extends NoArgs ? [] : [CommandArgs<K>]
): Promise<CommandResult<K>> {
  const value = decodeAnswer(await shell().envelope.invoke(name, args[0] ?? {}));
  if (!RESULT_CHECKS[name](value)) throw new BridgeError(`malformed answer of ${name}`, "invalid_argument");
  return value as CommandResult<K>;
}

/** Subscribes to a backend event; the returned function unsubscribes. */
export function listen<E extends EventName>(event: E, handler: (payload: ShellEvents[E]) => void): () => void {
  return shell().listen(event, (e) => handler(e.payload as ShellEvents[E]));
}

export async function appVersion(): Promise<string> {
  return decodeAnswer(await shell().envelope.version()) as string;
}

let configPromise: Promise<ShellConfig> | null = null;
export function shellConfig(): Promise<ShellConfig> {
  configPromise ??= shell()
    .envelope.config()
    .then((a) => decodeAnswer(a) as ShellConfig);
  return configPromise;
}

async function sqlCall(op: string, db: string, sql?: string, values?: unknown): Promise<unknown> {
  return decodeAnswer(await shell().envelope.sql(op, db, sql, values));
}

export async function loadDatabase(name: string): Promise<SqlHandle> {
  const db = (await sqlCall("load", name)) as string;
  return Object.freeze({
    path: db,
    select: async <T = Row>(sql: string, values: unknown[] = []) => (await sqlCall("select", db, sql, values)) as T[],
    execute: async (sql: string, values: unknown[] = []) =>
      (await sqlCall("execute", db, sql, values)) as ExecuteResult,
    executeBatch: async (statements: { sql: string; values?: unknown[] }[]) =>
      (await sqlCall("batch", db, undefined, statements)) as ExecuteResult[],
    close: async () => (await sqlCall("close", db)) as boolean,
  });
}

// ------------------------------------------------------------ typed answers
// The commands that answer with JSON text are decoded here, once, and checked.

/** A page, or null when the text is not JSON holding a word list. */
export function decodeOcrPage(text: unknown): OcrPageResult | null {
  let value: unknown = text;
  if (typeof text === "string") {
    try {
      value = JSON.parse(text);
    } catch {
      return null;
    }
  }
  if (value === null || typeof value !== "object") return null;
  const page = value as Partial<OcrPageResult>;
  return Array.isArray(page.words) ? (page as OcrPageResult) : null;
}

/** A text that is not a JSON object is the PDF's path itself. */
export function decodeScanAnswer(text: string): ScanAnswer {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { pdf: text, singlePages: [], preview: null };
  }
  if (parsed === null || typeof parsed !== "object") return { pdf: text, singlePages: [], preview: null };
  const o = parsed as { pdf?: unknown; single_pages?: unknown; preview?: unknown };
  return {
    pdf: o.pdf == null ? "" : String(o.pdf),
    singlePages: Array.isArray(o.single_pages) ? o.single_pages.map((p) => String(p)) : [],
    preview: typeof o.preview === "string" && o.preview !== "" ? o.preview : null,
  };
}

/** Recognises one image file; null when the answer holds no page. */
export async function recognisePage(filePath: string): Promise<OcrPageResult | null> {
  return decodeOcrPage(await invoke("process_ocr_winrt", { filePath }));
}

/** Scans from one device, waiting as long as the scan takes. */
export async function scanDocument(deviceId: string): Promise<ScanAnswer> {
  return decodeScanAnswer(await invoke("scan_document", { deviceId }));
}
