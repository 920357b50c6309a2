// The decisions of a login that need neither the page nor the store. Pure.

export interface UserRow {
  id: string;
  username?: string | null;
  name: string;
  surname?: string | null;
  role: string;
  pin?: string | null;
  barcode?: string | null;
  company_id?: string | null;
  permissions?: string | null;
  [column: string]: unknown;
}

/**
 * Whether the secret is looked up as a PIN: six to eight characters that a
 * standard number parser accepts whole (digits, but also "+12345", "1.5e10",
 * "0x1f2e3d"); everything else is a badge code.
 */
export function readsAsPin(secret: string): boolean {
  return secret.length >= 6 && secret.length <= 8 && secret.trim() !== "" && !Number.isNaN(Number(secret));
}

export type Verdict = "match" | "legacy" | "no";

/** Checks a secret against a stored PIN or badge (the backend's verify_pin and verify_badge). */
export interface Verifier {
  pin(stored: string, secret: string): Promise<Verdict>;
  badge(stored: string, secret: string): Promise<Verdict>;
}

export interface Found<T> {
  user: T;
  /** The column whose old form matched and is to be replaced at this login. */
  renew: "pin" | "barcode" | null;
}

/**
 * The first of the user-name matches whose stored PIN or badge the secret
 * opens (of the kinds asked for), and which of its columns holds an old form.
 */
export async function findUser<T extends UserRow>(
  rows: readonly T[],
  secret: string,
  verify: Verifier,
  kinds: { pin: boolean; badge: boolean },
): Promise<Found<T> | null> {
  for (const r of rows) {
    if (kinds.pin && typeof r.pin === "string" && r.pin !== "") {
      const v = await verify.pin(r.pin, secret);
      if (v !== "no") return { user: r, renew: v === "legacy" ? "pin" : null };
    }
    if (kinds.badge && typeof r.barcode === "string" && r.barcode !== "") {
      const v = await verify.badge(r.barcode, secret);
      if (v !== "no") return { user: r, renew: v === "legacy" ? "barcode" : null };
    }
  }
  return null;
}

/** Only a super-administrator may log in on a terminal that is bound to no warehouse. */
export function refusedOnUnbound(role: string, boundWarehouseId: string | null): boolean {
  return role !== "SUPER_ADMIN" && !boundWarehouseId;
}

/** The top bar's name line: name, a space and surname (absent counts as empty), trimmed. */
export function displayName(user: Pick<UserRow, "name" | "surname">): string {
  return `${user.name ?? ""} ${user.surname ?? ""}`.trim();
}

/** The LOGIN entry's company: the user's own, or the bound warehouse when that is empty. */
export function loginCompanyId(user: Pick<UserRow, "company_id">, boundWarehouseId: string | null): string | null {
  return user.company_id ? user.company_id : boundWarehouseId;
}
