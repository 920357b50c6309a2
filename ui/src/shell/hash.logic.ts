// Lower-case hexadecimal SHA-256 of the text's UTF-8 bytes: the dispatch
// entry's digest, and the old stored form of PINs, which the login still
// accepts once and replaces by the backend's salted hash.

export async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
}
