// What the SMTP card and the scanner station both read the same way: the port
// typed as text, and the text shown after a failed connection test or scan.
// Pure.

/**
 * The whole number at the beginning of `text`: an optional sign, then digits;
 * anything after the digits is ignored ("587abc" -> 587, "1e3" -> 1). Leading
 * white space is skipped. null when the text does not begin with a number.
 */
export function leadingInteger(text: string): number | null {
  const m = /^\s*([+-]?\d+)/.exec(text);
  return m ? Number(m[1]) : null;
}

/**
 * What follows "Connection test failed: ": the error's message, or, when it has
 * none (the backend rejects with plain text), its JSON text, quotes included.
 */
export function testFailureDetail(e: unknown): string {
  if (e !== null && typeof e === "object" && "message" in e) {
    const message = (e as { message: unknown }).message;
    if (message) return String(message);
  }
  try {
    return String(JSON.stringify(e));
  } catch {
    return String(e);
  }
}
