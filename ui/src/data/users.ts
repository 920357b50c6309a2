// The shape of a Users row as every copy of it is written (local store, cloud
// pulls, the full push, profile saves), and the permission set of accounts
// that have none. Pure: no store, no bridge.

/** The Users columns in the order every full-row statement lists them. */
export const USER_COLUMNS = [
  "id",
  "company_id",
  "username",
  "name",
  "surname",
  "email",
  "role",
  "pin",
  "barcode",
  "permissions",
  "scan_format",
] as const;
export type UserColumn = (typeof USER_COLUMNS)[number];

/** "id, company_id, …, scan_format", for the column list of a statement. */
export const USER_COLUMN_LIST = USER_COLUMNS.join(", ");

/** The tokens of an account whose `permissions` value is empty or blank (and of a new administrator). */
export const DEFAULT_PERMISSIONS = "inbound,outbound,scanner,templates,metrics,settings";

/** "$1, $2, …, $n": local statements number their placeholders in order of appearance. */
export function localPlaceholders(n: number): string {
  return Array.from({ length: n }, (_, i) => "$" + (i + 1)).join(", ");
}

/** "?, ?, …": the endpoint binds by position. */
export function cloudPlaceholders(n: number): string {
  return Array.from({ length: n }, () => "?").join(", ");
}
