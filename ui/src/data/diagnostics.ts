// The one sink of the UI's diagnostics. Every caught failure, and every
// progress line worth keeping, goes through here: to the page's console, to
// the terminal's corvane.log (written by the backend, rotating), and, for the
// failures the person must know of, to the on-screen error log.
//
// The outputs are plugged in at page load (shell/errorlog.ts), so this module
// reaches neither the window nor the bridge and pure modules may report too.
// Lines reported before then are kept and handed over when they are plugged in.
import { errorText } from "./errors";

export interface DiagnosticsOutputs {
  /** Appends one line to corvane.log. A failure to write is dropped: there is nowhere left to report it. */
  file: (line: string) => Promise<unknown>;
  /** Appends one line to the on-screen error log. */
  screen: (line: string) => void;
}

type Level = "ERROR" | "WARN" | "INFO";

const EARLY_LIMIT = 200;
let outputs: DiagnosticsOutputs | null = null;
const early: { file: string; screen: string | null }[] = [];

function emit(level: Level, line: string, show: boolean): void {
  const fileLine = level + " " + line;
  if (!outputs) {
    if (early.length < EARLY_LIMIT) early.push({ file: fileLine, screen: show ? line : null });
    return;
  }
  outputs.file(fileLine).catch(() => undefined);
  if (show) outputs.screen(line);
}

export function setDiagnosticsOutputs(o: DiagnosticsOutputs | null): void {
  outputs = o;
  if (!o) return;
  for (const e of early.splice(0)) {
    o.file(e.file).catch(() => undefined);
    if (e.screen !== null) o.screen(e.screen);
  }
}

function lineOf(prefix: string, details: readonly unknown[]): string {
  return [prefix, ...details.map((d) => (typeof d === "string" ? d : errorText(d)))].join(" ");
}

interface ReportOptions {
  /** The failure changes what the person believes (a flag not saved, a pull that failed): show it on screen. */
  show?: boolean;
}

/**
 * A caught failure: `prefix` says what failed ("Failed to log damage:"), the
 * details are the failure and whatever names the thing it concerned.
 */
export function reportError(prefix: string, ...details: unknown[]): void {
  reportErrorWith({}, prefix, ...details);
}

/** reportError, shown on screen as well. */
export function reportShownError(prefix: string, ...details: unknown[]): void {
  reportErrorWith({ show: true }, prefix, ...details);
}

function reportErrorWith(options: ReportOptions, prefix: string, ...details: unknown[]): void {
  // eslint-disable-next-line no-console -- the sink itself
  console.error(prefix, ...details);
  emit("ERROR", lineOf(prefix, details), options.show === true);
}

/** A failure the program recovers from by itself (a fallback taken, a sound that did not play). */
export function reportWarning(prefix: string, ...details: unknown[]): void {
  reportWarningWith({}, prefix, ...details);
}

/** reportWarning, shown on screen as well: the fallback changes what the person sees (local data for cloud data). */
export function reportShownWarning(prefix: string, ...details: unknown[]): void {
  reportWarningWith({ show: true }, prefix, ...details);
}

function reportWarningWith(options: ReportOptions, prefix: string, ...details: unknown[]): void {
  // eslint-disable-next-line no-console -- the sink itself
  console.warn(prefix, ...details);
  emit("WARN", lineOf(prefix, details), options.show === true);
}

/** A progress line kept with the diagnostics (a record of what was sent or pulled). */
export function logLine(prefix: string, ...details: unknown[]): void {
  // eslint-disable-next-line no-console -- the sink itself
  console.log(prefix, ...details);
  emit("INFO", lineOf(prefix, details), false);
}
