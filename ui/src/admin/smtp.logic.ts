// The SMTP card's rules, free of the page: the stored keys and their order,
// the values saved and the port rule.
import { leadingInteger } from "../data/smtp.logic";

/** Settings keys in the order the card saves them. */
export const SMTP_KEYS = [
  "smtp_server",
  "smtp_port",
  "smtp_encryption",
  "smtp_user",
  "smtp_pass",
  "smtp_subject",
] as const;
export type SmtpKey = (typeof SMTP_KEYS)[number];
export type SmtpFields = Record<SmtpKey, string>;

/**
 * One value per key, in SMTP_KEYS order. Text values are trimmed, the
 * encryption value is stored as chosen; nothing is validated and empty values
 * are stored as empty text.
 */
export function savedValues(fields: SmtpFields): { key: SmtpKey; value: string }[] {
  return SMTP_KEYS.map((key) => ({ key, value: key === "smtp_encryption" ? fields[key] : fields[key].trim() }));
}

/** The values of stored rows that belong to the card; keys without a row are absent. */
export function storedSmtpValues(rows: ReadonlyArray<{ key: unknown; value: unknown }>): Partial<SmtpFields> {
  const out: Partial<SmtpFields> = {};
  for (const row of rows) {
    const key = row.key;
    if (typeof key === "string" && (SMTP_KEYS as readonly string[]).includes(key)) {
      out[key as SmtpKey] = row.value == null ? "" : String(row.value);
    }
  }
  return out;
}

export type TestCheck =
  | {
      ok: true;
      args: { smtpServer: string; smtpPort: number; smtpUser: string; smtpPass: string; smtpEncryption: string };
    }
  | { ok: false; message: string };

/** The checks before a connection test, on the values as they stand in the card. */
export function checkTestFields(fields: SmtpFields): TestCheck {
  const server = fields.smtp_server.trim();
  const port = fields.smtp_port.trim();
  const user = fields.smtp_user.trim();
  const pass = fields.smtp_pass.trim();
  if (!server || !port || !user || !pass) {
    return { ok: false, message: "Please fill in all SMTP fields before testing." };
  }
  const portNumber = leadingInteger(port);
  if (portNumber === null) return { ok: false, message: "Port must be a valid number." };
  return {
    ok: true,
    args: {
      smtpServer: server,
      smtpPort: portNumber,
      smtpUser: user,
      smtpPass: pass,
      smtpEncryption: fields.smtp_encryption,
    },
  };
}
