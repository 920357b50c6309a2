// The secret settings (SMTP password, AI keys) are stored protected: the
// shell seals them with the installation's key before they reach
// SystemSettings, which is mirrored to the cloud, and opens them for the one
// reader that needs the value. Callers write what protectSetting returns and
// read through revealSetting; a plain value of an earlier terminal is read as
// it is and becomes protected at its next save.
import { type SecretSettingKey, invoke } from "./bridge";
import { settingValue } from "./repo/settings";

export type { SecretSettingKey };

export function protectSetting(key: SecretSettingKey, value: string): Promise<string> {
  return invoke("protect_setting", { key, value });
}

/** null and "" (no value) come back unchanged, without a call. */
export async function revealSetting(key: SecretSettingKey, stored: unknown): Promise<string | null> {
  if (stored === null || stored === undefined) return null;
  const text = String(stored);
  if (text === "") return "";
  return invoke("reveal_setting", { key, value: text });
}

/** The plain value of a stored secret setting; null when it has no row or no value. */
export async function storedSecret(key: SecretSettingKey): Promise<string | null> {
  return revealSetting(key, await settingValue(key));
}
