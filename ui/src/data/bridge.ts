// The UI's one door to the backend: typed wrappers around window.__SHELL__.
// Every other module reaches the backend through these functions and never
// touches the global. The command map below is the backend's command table as
// the page sees it: a wrong command name, a missing or mistyped argument or a
// misread result fails the type check instead of failing at run time.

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
  /** The statements commit together in one transaction, or none does (rejects with the first failure's text). */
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

/** One line of a draft bill; `sku` is required by the backend but not sent on to Xero. */
export interface OcrLineItem {
  sku: string;
  desc: string;
  qty: number;
  price: number;
}

/** The argument of `push_to_xero_draft_bill`; its members keep their own snake-case keys. */
export interface PushDraftBillPayload {
  items: OcrLineItem[];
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

/** Command name → argument object and success result. A failure always rejects with the error text. */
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
  /** The stored form of a PIN: a salted argon2id hash. */
  hash_pin: { args: { pin: string }; result: string };
  /** Whether the PIN opens the stored form; "legacy" for an old form that the login replaces. */
  verify_pin: { args: { stored: string; pin: string }; result: CredentialVerdict };
  /** The stored form of a badge code: a keyed hash, the same on every terminal of the installation. */
  badge_digest: { args: { badge: string }; result: string };
  /** Whether the badge is the stored one; "legacy" for a plain badge that the login replaces. */
  verify_badge: { args: { stored: string; badge: string }; result: CredentialVerdict };
}
export type CredentialVerdict = "match" | "legacy" | "no";
export type SecretSettingKey = "smtp_pass" | "openai_api_key" | "gemini_api_key";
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
  invoke(name: string, args?: object): Promise<unknown>;
  listen(event: string, handler: (e: { event: string; payload: unknown }) => void): () => void;
  appVersion(): Promise<string>;
  config(): Promise<ShellConfig>;
  sql: { load(db: string): Promise<SqlHandle> };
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
 * Invokes a backend command. Resolves with its result; rejects with the error
 * text (a string) the backend answered. Commands without arguments take none.
 */
export function invoke<K extends CommandName>(
  name: K,
  ...args: CommandArgs<K> extends NoArgs ? [] : [CommandArgs<K>]
): Promise<CommandResult<K>> {
  return shell().invoke(name, args[0] ?? {}) as Promise<CommandResult<K>>;
}

/** Subscribes to a backend event; the returned function unsubscribes. */
export function listen<E extends EventName>(event: E, handler: (payload: ShellEvents[E]) => void): () => void {
  return shell().listen(event, (e) => handler(e.payload as ShellEvents[E]));
}

export function appVersion(): Promise<string> {
  return shell().appVersion();
}

let configPromise: Promise<ShellConfig> | null = null;
export function shellConfig(): Promise<ShellConfig> {
  configPromise ??= shell().config();
  return configPromise;
}

export function loadDatabase(name: string): Promise<SqlHandle> {
  return shell().sql.load(name);
}
