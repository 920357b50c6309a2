// SystemSettings: one value per key.
import { type SqlValue } from "../bridge";
import { cloudQuery } from "../cloud";
import { executeLocal, select, writeThrough } from "../store";

export interface SettingRow {
  key: unknown;
  value: unknown;
}

export interface Statement {
  sql: string;
  values: unknown[];
}

// Keys are written into the statement (never bound), so only names of this shape are taken.
const KEY = /^[a-z0-9_]+$/;

function checkedKey(key: string): string {
  if (!KEY.test(key)) throw new Error("Invalid settings key: " + key);
  return key;
}

export function allSettings(): Promise<SettingRow[]> {
  return select<SettingRow>("SELECT * FROM SystemSettings");
}

/** The rows of the given keys that exist. */
export function settingsNamed(keys: readonly string[]): Promise<SettingRow[]> {
  const list = keys.map((k) => "'" + checkedKey(k) + "'").join(", ");
  return select<SettingRow>(`SELECT * FROM SystemSettings WHERE key IN (${list})`);
}

/** The stored value of `key`; undefined when it has no row. */
export async function settingValue(key: string): Promise<SqlValue | undefined> {
  const rows = await select<{ value: SqlValue }>("SELECT value FROM SystemSettings WHERE key = $1", [key]);
  return rows[0]?.value;
}

/** The write of one setting, the key part of the statement and the value bound, as every terminal writes it. */
export function settingUpsert(key: string, value: unknown): Statement {
  return {
    sql: `INSERT OR REPLACE INTO SystemSettings (key, value) VALUES ('${checkedKey(key)}', $1)`,
    values: [value],
  };
}

export async function saveSetting(key: string, value: unknown): Promise<void> {
  const s = settingUpsert(key, value);
  await writeThrough(s.sql, s.values);
}

/** A setting whose key comes with the data (a bind's pull), both bound. */
export async function saveSettingRow(key: string, value: unknown): Promise<void> {
  await writeThrough("INSERT OR REPLACE INTO SystemSettings (key, value) VALUES ($1, $2)", [key, value]);
}

/** Removes a setting here only; nothing of it is mirrored. */
export async function deleteLocalSetting(key: string): Promise<void> {
  await executeLocal(`DELETE FROM SystemSettings WHERE key = '${checkedKey(key)}'`);
}

/** The endpoint's settings whose key matches a LIKE pattern. */
export function cloudSettingsLike(pattern: string): Promise<Record<string, unknown>[]> {
  return cloudQuery<Record<string, unknown>>("SELECT * FROM SystemSettings WHERE `key` LIKE ?", [pattern]);
}
