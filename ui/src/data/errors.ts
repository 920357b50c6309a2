// The text of a failure as the user is shown it: an error's message, a
// rejected text as it is (the backend rejects with plain text), anything else
// as JSON. Pure.

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}
