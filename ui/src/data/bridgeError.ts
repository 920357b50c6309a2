// What a failed bridge call rejects with, and the one reading of an answer
// envelope. Apart from bridge.ts so that pure modules can tell a backend
// failure's kind without reaching the window.

/** What failed, as the backend classes it; the text beside it is what the user is shown. */
export type ErrorKind = "other" | "not_found" | "io" | "invalid_argument" | "busy" | "external" | "conflict";
const ERROR_KINDS: readonly ErrorKind[] = [
  "other",
  "not_found",
  "io",
  "invalid_argument",
  "busy",
  "external",
  "conflict",
];

/**
 * A failure the backend answered. It stands for the plain text it carries
 * (its text, string form and JSON form are that text), so it is shown exactly
 * as the backend worded it; `kind` is what screens branch on.
 */
export class BridgeError {
  constructor(
    readonly text: string,
    readonly kind: ErrorKind,
  ) {}
  toString(): string {
    return this.text;
  }
  toJSON(): string {
    return this.text;
  }
}

/** The kind of a failure that crossed the bridge; null for any other value. */
export function errorKind(e: unknown): ErrorKind | null {
  return e instanceof BridgeError ? e.kind : null;
}

export type Envelope = { ok: true; value: unknown } | { ok: false; error: string; kind: ErrorKind };

/** Checks one answer envelope: its value, or its failure raised as a BridgeError. */
export function decodeAnswer(answer: unknown): unknown {
  if (answer !== null && typeof answer === "object") {
    const a = answer as Record<string, unknown>;
    if (a.ok === true) return a.value;
    if (a.ok === false && typeof a.error === "string") {
      const kind = ERROR_KINDS.find((k) => k === a.kind) ?? "other";
      throw new BridgeError(a.error, kind);
    }
  }
  throw new BridgeError("malformed bridge answer", "invalid_argument");
}
