// The UI's one door to the backend: typed wrappers around window.__SHELL__.
// Screens import from here and never touch the global themselves.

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
  close(): Promise<boolean>;
}

export interface ShellConfig {
  cloudUrl: string;
  cloudApiKey: string;
  superadminPinDigest: string;
  superadminBadge: string;
  geminiUrl: string;
  openaiUrl: string;
}

interface ShellGlobal {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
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

export function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return shell().invoke(name, args) as Promise<T>;
}

export function listen<T>(event: string, handler: (payload: T) => void): () => void {
  return shell().listen(event, (e) => handler(e.payload as T));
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
