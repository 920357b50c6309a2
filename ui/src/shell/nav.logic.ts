// Permission tokens and the screen each one opens. Pure.
import { DEFAULT_PERMISSIONS } from "../data/users";

/** The tokens in the order in which they are applied and searched for the first screen to open. */
export const TOKEN_ORDER = ["inbound", "outbound", "scanner", "metrics", "settings", "super", "templates"] as const;
export type Token = (typeof TOKEN_ORDER)[number];

/** Split at commas, trim and lower-case each piece, drop the empty ones. Unknown tokens are kept here. */
export function parsePermissions(text: string | null | undefined): string[] {
  return String(text ?? "")
    .split(",")
    .map((t) => t.trim().toLowerCase())
    .filter((t) => t !== "");
}

/** The permission text a login applies: the user's own, or the default set when it is empty or blank. */
export function effectivePermissions(text: string | null | undefined): string {
  const own = String(text ?? "");
  return own.trim() === "" ? DEFAULT_PERMISSIONS : own;
}

/** The known tokens present in the list, in token order; unknown tokens are ignored. */
export function shownTokens(list: readonly string[]): Token[] {
  return TOKEN_ORDER.filter((t) => list.includes(t));
}
