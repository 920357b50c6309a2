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

/** The first of the user-name matches whose PIN digest, plain PIN or badge equals the secret (exact comparisons). */
export function matchLocalUser<T extends UserRow>(rows: readonly T[], secret: string, secretDigest: string): T | null {
  return rows.find((r) => r.pin === secretDigest || r.pin === secret || r.barcode === secret) ?? null;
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
