// The "SMTP Email Configuration" card of System Settings: the six settings the
// scanner station sends with, loaded when the screen opens, saved through the
// write path, and a connection test with the values as they stand.
import "./smtp.css";
import { invoke } from "../data/bridge";
import { protectSetting, revealSetting } from "../data/secrets";
import { allSettings, saveSetting } from "../data/repo/settings";
import { alertDialog } from "../shell/dialogs";
import { reportFailure } from "../shell/errorlog";
import { registerInit, registerLoad } from "../shell/screens";
import { SMTP_KEYS, type SmtpFields, type SmtpKey, checkTestFields, savedValues, storedSmtpValues } from "./smtp.logic";
import { testFailureDetail } from "../data/smtp.logic";
import { reportError } from "../data/diagnostics";

const CONTROL_IDS: Record<SmtpKey, string> = {
  smtp_server: "smtp-server",
  smtp_port: "smtp-port",
  smtp_encryption: "smtp-encryption",
  smtp_user: "smtp-user",
  smtp_pass: "smtp-pass",
  smtp_subject: "smtp-subject",
};

function control(key: SmtpKey): HTMLInputElement | HTMLSelectElement | null {
  return document.getElementById(CONTROL_IDS[key]) as HTMLInputElement | HTMLSelectElement | null;
}

function currentFields(): SmtpFields {
  const fields = {} as SmtpFields;
  for (const key of SMTP_KEYS) fields[key] = control(key)?.value ?? "";
  return fields;
}

/** Last step of opening the screen: stored values into their controls; keys without a row keep what is shown. */
export async function loadSmtpSettings(): Promise<void> {
  try {
    const rows = await allSettings();
    const stored = storedSmtpValues(rows);
    if (stored.smtp_pass !== undefined) {
      try {
        stored.smtp_pass = (await revealSetting("smtp_pass", stored.smtp_pass)) ?? "";
      } catch (e) {
        // The other five still load; the password is typed and saved again.
        reportFailure("Failed to load SMTP settings:", e);
        stored.smtp_pass = "";
      }
    }
    for (const key of SMTP_KEYS) {
      const value = stored[key];
      const el = control(key);
      if (value !== undefined && el) el.value = value;
    }
  } catch (e) {
    reportFailure("Failed to load SMTP settings:", e);
  }
}

/** Six writes in order; one that fails ends the save, those before it stay stored. */
export async function saveSmtpSettings(): Promise<void> {
  try {
    const fields = currentFields();
    // Sealed as typed (trimmed): the stored form has nothing left to trim.
    fields.smtp_pass = await protectSetting("smtp_pass", fields.smtp_pass.trim());
    for (const s of savedValues(fields)) await saveSetting(s.key, s.value);
  } catch (e) {
    reportError("Failed to save SMTP settings:", e);
    await alertDialog("Error saving SMTP settings.");
    return;
  }
  await alertDialog("SMTP Settings saved successfully.");
}

export async function testSmtpConnection(button: HTMLButtonElement): Promise<void> {
  const check = checkTestFields(currentFields());
  if (!check.ok) {
    await alertDialog(check.message);
    return;
  }
  button.textContent = "Testing...";
  button.disabled = true;
  try {
    const result = await invoke("test_smtp_connection", check.args);
    await alertDialog("Success! " + result);
  } catch (e) {
    reportError("SMTP Test Failed:", e);
    await alertDialog("Connection test failed: " + testFailureDetail(e));
  } finally {
    button.textContent = "Test Connection";
    button.disabled = false;
  }
}

function wire(): void {
  const save = document.getElementById("smtp-save-btn") as HTMLButtonElement | null;
  const test = document.getElementById("smtp-test-btn") as HTMLButtonElement | null;
  save?.addEventListener("click", () => void saveSmtpSettings());
  test?.addEventListener("click", () => {
    if (!test.disabled) void testSmtpConnection(test);
  });
}

registerInit(wire);
registerLoad("settings", "smtp", loadSmtpSettings);
