// The text of a failure as the user is shown it: an error's message, the
// backend's text as it is, anything else as JSON. Pure.
import { BridgeError } from "./bridgeError";

/**
 * Whether a failed ALTER TABLE … ADD COLUMN only found the column already
 * there (SQLite "duplicate column name: x", MySQL "Duplicate column name 'x'").
 * Every other failure — a locked database, a full disk — is a real one.
 */
export function isDuplicateColumn(e: unknown): boolean {
  return /duplicate column name/i.test(errorText(e));
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (e instanceof BridgeError) return e.text;
  if (typeof e === "string") return e;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}
