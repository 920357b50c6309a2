import { describe, expect, it } from "vitest";
import {
  type BatchRow,
  batchValues,
  cancelQuestion,
  defaultSubject,
  historyRow,
  liveQueue,
  pagesText,
  parseDbTime,
  parseRecentSubjects,
  recipientOf,
  smtpComplete,
  smtpFromSettings,
  splitRecipients,
  statusCardTitle,
  withRecentSubject,
} from "./station.logic";

describe("recipients", () => {
  const users = [
    { name: "Ann", surname: "Lee", email: "ann@x.test", company_id: "c-1", scan_format: "combined" },
    { name: "Bob", surname: null, email: "bob@x.test", company_id: null, scan_format: "single" },
    { name: "Cy", surname: "Roe", email: "cy@x.test", company_id: "c-1", scan_format: "" },
    { name: "Di", email: "di@x.test", company_id: "", scan_format: "SINGLE" },
    { name: "Ed", surname: "Oak", email: "ed@x.test", company_id: "c-2", scan_format: null },
  ];

  it("labels each user as name, surname and address; a missing surname counts as empty", () => {
    expect(users.map((u) => recipientOf(u).label)).toEqual([
      "Ann Lee (ann@x.test)",
      "Bob  (bob@x.test)",
      "Cy Roe (cy@x.test)",
      "Di  (di@x.test)",
      "Ed Oak (ed@x.test)",
    ]);
  });

  it("sends one attachment per page only to format 'single'; company ids in list order, duplicates kept", () => {
    expect(splitRecipients(users.map(recipientOf))).toEqual({
      combined: ["ann@x.test", "cy@x.test", "di@x.test", "ed@x.test"],
      single: ["bob@x.test"],
      companyIds: ["c-1", "c-1", "c-2"],
    });
  });
});

describe("recent subjects", () => {
  it.each([
    [[], "A", ["A"]],
    [["B", "A"], "A", ["A", "B"]],
    [["A", "B", "C", "D", "E"], "C", ["C", "A", "B", "D", "E"]],
    [["A", "B", "C", "D", "E"], "F", ["F", "A", "B", "C", "D"]],
  ])("%j with %s gives %j", (stored, subject, expected) => {
    expect(withRecentSubject(stored, subject)).toEqual(expected);
  });

  it("reads an absent setting as none and refuses a value that is not JSON", () => {
    expect(parseRecentSubjects(null)).toEqual([]);
    expect(parseRecentSubjects('["x","y"]')).toEqual(["x", "y"]);
    expect(() => parseRecentSubjects("[x")).toThrow();
  });
});

describe("SMTP settings at queueing", () => {
  const rows = (over: Record<string, string | null>) =>
    Object.entries({
      smtp_server: "mail.x.test",
      smtp_port: "587",
      smtp_user: "scans@x.test",
      smtp_pass: "pw",
      ...over,
    }).map(([key, value]) => ({ key, value }));

  it.each([
    ["587", 587, true],
    ["587abc", 587, true],
    [" 25", 25, true],
    ["abc", null, false],
    ["0", 0, false],
    ["", null, false],
  ])("port %j reads as %j (complete: %s)", (port, value, ok) => {
    const s = smtpFromSettings(rows({ smtp_port: port }));
    expect(s.port).toBe(value);
    expect(smtpComplete(s)).toBe(ok);
  });

  it.each(["smtp_server", "smtp_user", "smtp_pass"])("an empty %s is incomplete", (key) => {
    expect(smtpComplete(smtpFromSettings(rows({ [key]: "" })))).toBe(false);
  });

  it("defaults the encryption to starttls and the subject to 'Zelvan Scan' when blank", () => {
    const s = smtpFromSettings(rows({ smtp_subject: "   " }));
    expect(s.encryption).toBe("starttls");
    expect(s.defaultSubject).toBe("Zelvan Scan");
    expect(smtpFromSettings(rows({ smtp_encryption: "none", smtp_subject: " Desk 3 " }))).toMatchObject({
      encryption: "none",
      defaultSubject: "Desk 3",
    });
    expect(defaultSubject(undefined)).toBe("Zelvan Scan");
  });
});

describe("the batch row", () => {
  it("carries the lists as JSON, the port as a number and never the password", () => {
    const smtp = smtpFromSettings([
      { key: "smtp_server", value: "mail.x.test" },
      { key: "smtp_port", value: "465x" },
      { key: "smtp_user", value: "u@x.test" },
      { key: "smtp_pass", value: "secret" },
      { key: "smtp_encryption", value: "ssl_tls" },
    ]);
    const values = batchValues(
      "sq-1",
      { pdf: "/t/document.pdf", singlePages: ["/t/page_1.pdf", "/t/page_2.pdf"] },
      { combined: ["a@x.test"], single: [], companyIds: ["c-1", "c-1"] },
      "Invoices",
      "Urgent",
      smtp,
    );
    expect(values).toEqual([
      "sq-1",
      "/t/document.pdf",
      '["/t/page_1.pdf","/t/page_2.pdf"]',
      '["a@x.test"]',
      "[]",
      '["c-1","c-1"]',
      "Invoices",
      "Urgent",
      "mail.x.test",
      465,
      "u@x.test",
      "",
      "ssl_tls",
    ]);
    expect(values).not.toContain("secret");
  });
});

describe("history, status card and live queue", () => {
  const batch = (over: Partial<BatchRow>): BatchRow => ({
    id: "sq-1",
    subject: "Invoices",
    combined_emails: '["a@x.test"]',
    single_page_emails: "[]",
    status: "QUEUED",
    created_at: "2026-12-15 07:00:00",
    ...over,
  });

  it("reads database times as UTC", () => {
    expect(parseDbTime("2026-12-15 07:00:00")?.toISOString()).toBe("2026-12-15T07:00:00.000Z");
    expect(parseDbTime("2026-12-15T07:00:00Z")?.toISOString()).toBe("2026-12-15T07:00:00.000Z");
    expect(parseDbTime(null)).toBeNull();
  });

  it("counts the addresses of both lists, an unreadable list as none", () => {
    expect(historyRow(batch({}), false).recipients).toBe("1 recipient");
    expect(historyRow(batch({ single_page_emails: '["b@x.test","c@x.test"]' }), false).recipients).toBe("3 recipients");
    expect(historyRow(batch({ combined_emails: "[oops", single_page_emails: null }), false).recipients).toBe(
      "0 recipients",
    );
  });

  it("shows the error shortened to 40 characters with the whole text as tooltip, else the notes, else None", () => {
    const long = "Email failed: Could not send normal email: 550 mailbox unavailable";
    expect(historyRow(batch({ error_message: long, notes: "n" }), false).details).toEqual({
      text: long.slice(0, 40) + "...",
      title: long,
    });
    expect(historyRow(batch({ error_message: "x".repeat(40) }), false).details.text).toBe("x".repeat(40));
    expect(historyRow(batch({ notes: "Urgent" }), false).details).toEqual({ text: "Urgent", title: null });
    expect(historyRow(batch({ subject: "" }), false)).toMatchObject({
      subject: "Zelvan Scan",
      details: { text: "None" },
    });
  });

  it.each([
    ["COMPLETED", "✓ Completed", false, false],
    ["FAILED", "✕ Failed", false, true],
    ["QUEUED", "⏳ Queued", false, false],
    ["PROCESSING", "⚙ Processing", true, true],
    ["ODD", "ODD", false, false],
  ])("status %s reads %s; retry offered: %s while idle", (status, text, pulsing, retryIdle) => {
    const idle = historyRow(batch({ status }), false);
    expect(idle.status.text).toBe(text);
    expect(idle.status.pulsing).toBe(pulsing);
    expect(idle.canRetry).toBe(retryIdle);
    // While a loop runs, a processing batch is its work and is not offered for retry.
    expect(historyRow(batch({ status }), true).canRetry).toBe(status === "FAILED");
  });

  it("titles the status card in the singular for one batch", () => {
    expect(statusCardTitle(1)).toBe("Background Queue Active: 1 Batch Remaining");
    expect(statusCardTitle(3)).toBe("Background Queue Active: 3 Batches Remaining");
  });

  it("splits the rows into processing, waiting oldest first and the ten newest finished", () => {
    const rows: BatchRow[] = [
      batch({ id: "q3", created_at: "2026-12-15 07:00:03" }),
      batch({ id: "p", status: "PROCESSING", created_at: "2026-12-15 07:00:02" }),
      batch({ id: "q2", created_at: "2026-12-15 07:00:01" }),
      batch({ id: "q1", created_at: "2026-12-15 07:00:01" }),
      ...Array.from({ length: 12 }, (_, i) =>
        batch({
          id: `d${i}`,
          status: i % 2 ? "FAILED" : "COMPLETED",
          created_at: `2026-12-14 10:00:${String(59 - i)}`,
        }),
      ),
    ];
    const q = liveQueue(rows);
    expect(q.processing.map((b) => b.id)).toEqual(["p"]);
    expect(q.waiting.map((b) => b.id)).toEqual(["q2", "q1", "q3"]);
    expect(q.recent.map((b) => b.id)).toEqual(["d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9"]);
    expect(q.badge).toBe("4 in queue");
    expect(liveQueue([]).badge).toBe("0 in queue");
  });

  it("counts pages as the single-page files, one when there are none", () => {
    expect(pagesText(batch({ single_page_paths: "[]" }))).toBe("1 Scanned Page");
    expect(pagesText(batch({ single_page_paths: null }))).toBe("1 Scanned Page");
    expect(pagesText(batch({ single_page_paths: '["a","b","c"]' }))).toBe("3 Scanned Pages");
  });

  it("asks to cancel by subject, or by id when there is none", () => {
    expect(cancelQuestion(batch({}))).toBe('Remove batch "Invoices" from the queue?');
    expect(cancelQuestion(batch({ subject: "" }))).toBe('Remove batch "sq-1" from the queue?');
  });
});
