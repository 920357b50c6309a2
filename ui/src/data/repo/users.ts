// Users: the accounts of this terminal, and their copies at the endpoint.
import { cloudQuery } from "../cloud";
import { cloudWrite, select, writeThrough } from "../store";
import { USER_COLUMN_LIST, USER_COLUMNS, cloudPlaceholders, localPlaceholders } from "../users";

/** A Users row as the store holds it. */
export interface UserRecord {
  id: string;
  company_id: string | null;
  username: string | null;
  name: string;
  surname: string | null;
  email: string | null;
  role: string;
  pin: string | null;
  barcode: string | null;
  permissions: string | null;
  scan_format: string | null;
}

export function listUsers(): Promise<UserRecord[]> {
  return select<UserRecord>("SELECT * FROM Users ORDER BY name ASC");
}

/** Every local account with that user name (the login compares the secret itself). */
export function usersNamed<T = UserRecord>(username: string): Promise<T[]> {
  return select<T>("SELECT * FROM Users WHERE username = $1", [username]);
}

/** false when the read itself fails: the caller is explaining another failure. */
export async function usernameTaken(username: string): Promise<boolean> {
  try {
    return (await select("SELECT 1 FROM Users WHERE username = $1", [username])).length > 0;
  } catch {
    return false;
  }
}

/**
 * The endpoint's accounts of one user name. PINs are stored as salted hashes
 * and badges as keyed hashes, so the terminal checks the secret against the
 * rows itself; neither the PIN nor the badge leaves it.
 */
export function cloudUsersNamed<T>(username: string): Promise<T[]> {
  return cloudQuery<T>("SELECT * FROM Users WHERE username = :username", { username });
}

/** Replaces an account's stored PIN form. */
export async function setUserPin(id: string, storedPin: string): Promise<void> {
  await writeThrough("UPDATE Users SET pin = $1 WHERE id = $2", [storedPin, id]);
}

/** Replaces an account's stored badge form. */
export async function setUserBadge(id: string, storedBadge: string): Promise<void> {
  await writeThrough("UPDATE Users SET barcode = $1 WHERE id = $2", [storedBadge, id]);
}

/** A new account; a taken user name or badge rejects with the conflict kind. */
export async function insertUser(u: UserRecord): Promise<void> {
  await writeThrough(
    `INSERT INTO Users (${USER_COLUMN_LIST}) VALUES (${localPlaceholders(USER_COLUMNS.length)})`,
    USER_COLUMNS.map((c) => u[c]),
  );
}

/**
 * Removes the account here, then straight at the endpoint whatever the
 * indicator says: the tombstone is what removes it from the other terminals
 * at their next ping. Only the local failure is raised.
 */
export async function deleteUser(id: string): Promise<void> {
  await writeThrough("DELETE FROM Users WHERE id = $1", [id]);
  try {
    await cloudWrite("INSERT OR IGNORE INTO DeletedUsers (id) VALUES (?)", [id]);
  } catch {
    // an unreachable endpoint leaves the other terminals as they are
  }
  try {
    await cloudWrite("DELETE FROM Users WHERE id = ?", [id]);
  } catch {
    // likewise
  }
}

export interface ProfileEdit {
  userId: string;
  /** Tokens of the switches that are on, in switch order. */
  tokens: readonly string[];
  companyId: string;
  username: string;
  name: string;
  email: string;
  role: string;
  scanFormat: string;
  /** The digest of a newly typed PIN, or empty to keep the old one. */
  pinDigest: string;
}

/**
 * One UPDATE: permissions always, then each non-empty value in a fixed column
 * order, the placeholders numbered on in order of appearance.
 */
export function buildProfileUpdate(e: ProfileEdit): { sql: string; values: string[] } {
  const values: string[] = [e.tokens.join(",")];
  let sql = "UPDATE Users SET permissions = $1";
  const optional: Array<[string, string]> = [
    ["company_id", e.companyId],
    ["username", e.username],
    ["name", e.name],
    ["email", e.email],
    ["role", e.role],
    ["scan_format", e.scanFormat],
    ["pin", e.pinDigest],
  ];
  for (const [column, value] of optional) {
    if (value === "") continue;
    values.push(value);
    sql += ", " + column + " = $" + values.length;
  }
  values.push(e.userId);
  sql += " WHERE id = $" + values.length;
  return { sql, values };
}

/**
 * Saves a profile edit, then sends the whole saved row to the endpoint
 * directly. Only the local failure is raised: the other terminals catch up
 * when the endpoint next receives this row.
 */
export async function saveProfile(e: ProfileEdit): Promise<void> {
  const update = buildProfileUpdate(e);
  await writeThrough(update.sql, update.values);
  try {
    const saved = (await select<UserRecord>("SELECT * FROM Users WHERE id = $1", [e.userId]))[0];
    if (saved) {
      await cloudWrite(
        `REPLACE INTO Users (${USER_COLUMN_LIST}) VALUES (${cloudPlaceholders(USER_COLUMNS.length)})`,
        USER_COLUMNS.map((c) => (c === "scan_format" ? saved.scan_format || "combined" : saved[c])),
      );
    }
  } catch {
    // the other terminals catch up when the endpoint next receives this row
  }
}

/** The accounts a scan can be sent to. */
export function usersWithEmail<T>(): Promise<T[]> {
  return select<T>("SELECT * FROM Users WHERE email IS NOT NULL AND email != '' ORDER BY name ASC");
}

/** The endpoint's query for a warehouse's users: its own id as company, or any company assigned to it. */
export const BIND_USERS_QUERY =
  "SELECT * FROM Users WHERE company_id = ? OR company_id IN (SELECT id FROM Companies WHERE warehouse_id = ?)";

export function cloudUsersOfWarehouse(warehouseId: string): Promise<Record<string, unknown>[]> {
  return cloudQuery<Record<string, unknown>>(BIND_USERS_QUERY, [warehouseId, warehouseId]);
}

const orEmpty = (v: unknown): unknown => (v === undefined || v === null ? "" : v);

/** Barcode passes unchanged (null stays null); scan_format is left to its local default. */
export function boundUserUpsert(row: Record<string, unknown>): { sql: string; values: unknown[] } {
  return {
    sql: "INSERT OR REPLACE INTO Users (id, company_id, username, name, surname, email, role, pin, barcode, permissions) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
    values: [
      orEmpty(row.id),
      orEmpty(row.company_id),
      orEmpty(row.username),
      orEmpty(row.name),
      orEmpty(row.surname),
      orEmpty(row.email),
      orEmpty(row.role),
      orEmpty(row.pin),
      row.barcode === undefined ? null : row.barcode,
      orEmpty(row.permissions),
    ],
  };
}

export async function storeBoundUser(row: Record<string, unknown>): Promise<void> {
  const s = boundUserUpsert(row);
  await writeThrough(s.sql, s.values);
}
