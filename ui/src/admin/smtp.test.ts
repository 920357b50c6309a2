import { describe, expect, it } from "vitest";
import { type SmtpFields, checkTestFields, savedValues, storedSmtpValues } from "./smtp.logic";

const filled: SmtpFields = {
  smtp_server: " mail.example.co.za ",
  smtp_port: "587",
  smtp_encryption: "starttls",
  smtp_user: " scans@example.co.za",
  smtp_pass: " s3cret ",
  smtp_subject: "  Scanned document  ",
};

describe("savedValues", () => {
  it("gives the six keys in order, trimmed, the encryption as chosen", () => {
    expect(savedValues(filled)).toEqual([
      { key: "smtp_server", value: "mail.example.co.za" },
      { key: "smtp_port", value: "587" },
      { key: "smtp_encryption", value: "starttls" },
      { key: "smtp_user", value: "scans@example.co.za" },
      { key: "smtp_pass", value: "s3cret" },
      { key: "smtp_subject", value: "Scanned document" },
    ]);
  });

  it("stores empty values as empty text without complaint", () => {
    const empty: SmtpFields = {
      smtp_server: "",
      smtp_port: "",
      smtp_encryption: "none",
      smtp_user: " ",
      smtp_pass: "",
      smtp_subject: "",
    };
    expect(savedValues(empty).map((s) => s.value)).toEqual(["", "", "none", "", "", ""]);
  });
});

describe("storedSmtpValues", () => {
  it("takes only the card's keys and leaves keys without a row out", () => {
    const rows = [
      { key: "terminal_name", value: "Desk 1" },
      { key: "smtp_server", value: "mail.example.co.za" },
      { key: "smtp_port", value: "587" },
      { key: "smtp_pass", value: null },
      { key: "gemini_api_key", value: "k" },
    ];
    expect(storedSmtpValues(rows)).toEqual({ smtp_server: "mail.example.co.za", smtp_port: "587", smtp_pass: "" });
  });
});

describe("checkTestFields", () => {
  it("passes the trimmed values, the port as a number and the encryption as chosen", () => {
    expect(checkTestFields({ ...filled, smtp_port: " 2525x", smtp_encryption: "ssl_tls" })).toEqual({
      ok: true,
      args: {
        smtpServer: "mail.example.co.za",
        smtpPort: 2525,
        smtpUser: "scans@example.co.za",
        smtpPass: "s3cret",
        smtpEncryption: "ssl_tls",
      },
    });
  });

  it.each(["smtp_server", "smtp_port", "smtp_user", "smtp_pass"] as const)("refuses a blank %s first", (key) => {
    expect(checkTestFields({ ...filled, [key]: "   ", smtp_port: key === "smtp_port" ? " " : "x" })).toEqual({
      ok: false,
      message: "Please fill in all SMTP fields before testing.",
    });
  });

  it("does not need a subject, and refuses a port that does not begin with a number", () => {
    expect(checkTestFields({ ...filled, smtp_subject: "" }).ok).toBe(true);
    expect(checkTestFields({ ...filled, smtp_port: ".5" })).toEqual({
      ok: false,
      message: "Port must be a valid number.",
    });
  });
});
