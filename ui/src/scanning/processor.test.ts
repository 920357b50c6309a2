import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { InvoiceReply, OcrWord } from "./queue.logic";
import {
  type EmailArgs,
  type InvoiceClaim,
  type PageAutomation,
  type QueueBackend,
  type QueueRow,
  type TemplateRow,
  ScanQueueProcessor,
} from "./processor";

const tick = (ms = 1) => new Promise((r) => setTimeout(r, ms));

/** The endpoint's claims table, shared by the stations of one test; null when it cannot be reached. */
type Claims = Map<string, { status: string; by: string; at: string }> | null;

/** An in-memory store and command set that records what the processor did. */
class FakeBackend implements QueueBackend {
  /** This station's name in the claims table, and the table itself. */
  station = "station-1";
  claims: Claims = new Map();
  unclaimed: Array<{ company: string; invoice: string; details: string }> = [];
  pushError: string | null = null;
  batches: QueueRow[] = [];
  pushed: Array<{ company: string; supplier: string; invoice: string; order: string | null }> = [];
  audits: Array<{ company: string; invoice: string; details: string }> = [];
  emails: EmailArgs[] = [];
  payloads: unknown[] = [];
  emailError: string | null = null;
  pushDelay = 0;
  failStatusWrite = false;
  failTemplates = false;
  key: string | null = "gem-key";
  settingPass = "setting-pass";
  taxes: Record<string, string> = {};
  /** How many page pushes ran at once, at most. */
  inFlight = 0;
  maxInFlight = 0;
  document: unknown = [];

  add(id: string, over: Partial<QueueRow> = {}): void {
    this.batches.push({
      id,
      status: "QUEUED",
      file_path: `/scan/${id}/document.pdf`,
      single_page_paths: "[]",
      combined_emails: '["a@x.test"]',
      single_page_emails: "[]",
      company_ids: "[]",
      subject: "Subject " + id,
      notes: "",
      smtp_server: "mail.x.test",
      smtp_port: 587,
      smtp_user: "u@x.test",
      smtp_pass: "",
      smtp_encryption: "starttls",
      ...over,
    });
  }
  status(id: string) {
    return this.batches.find((b) => b.id === id);
  }
  async nextQueued() {
    await tick();
    return this.batches.find((b) => b.status === "QUEUED") ?? null;
  }
  async markProcessing(id: string) {
    if (this.failStatusWrite) throw new Error("disk I/O error");
    this.status(id)!.status = "PROCESSING";
  }
  async markCompleted(id: string) {
    this.status(id)!.status = "COMPLETED";
  }
  async markFailed(id: string, message: string) {
    Object.assign(this.status(id)!, { status: "FAILED", error_message: message });
  }
  async templates() {
    if (this.failTemplates) throw new Error("no such table: OcrTemplates");
    return [{ name: "Acme Ltd", fields_json: "{}" }];
  }
  async geminiKey() {
    return this.key;
  }
  async smtpPass() {
    return this.settingPass;
  }
  async pushedBefore(company: string, supplier: string, invoice: string) {
    await tick();
    const hit = this.pushed.find((p) => p.company === company && p.supplier === supplier && p.invoice === invoice);
    return hit ? { pushed_at: "2026-12-15 07:00:00" } : null;
  }
  async auditSkippedDuplicate(company: string, invoice: string, details: string) {
    this.audits.push({ company, invoice, details });
  }
  async taxSetting(company: string) {
    return this.taxes[company] ?? null;
  }
  async recordPush(company: string, supplier: string, invoice: string, order: string | null) {
    this.pushed.push({ company, supplier, invoice, order });
  }
  async sendScannedEmail(args: EmailArgs) {
    await tick(2);
    if (this.emailError) throw this.emailError; // the bridge rejects with plain text
    this.emails.push(args);
  }
  async claimInvoice(company: string, supplier: string, invoice: string): Promise<InvoiceClaim> {
    await tick();
    if (this.claims === null) return { kind: "unreachable", reason: "connection refused" };
    const key = [company, supplier, invoice].join("|");
    const held = this.claims.get(key);
    if (held) return { kind: "lost", claimedAt: held.at };
    this.claims.set(key, { status: "claimed", by: this.station, at: "2026-12-16 09:00:00" });
    return { kind: "won" };
  }
  async markClaimPushed(company: string, supplier: string, invoice: string) {
    const held = this.claims?.get([company, supplier, invoice].join("|"));
    if (held && held.by === this.station) held.status = "pushed";
  }
  async releaseClaim(company: string, supplier: string, invoice: string) {
    const key = [company, supplier, invoice].join("|");
    if (this.claims?.get(key)?.by === this.station) this.claims.delete(key);
  }
  async auditUnclaimedPush(company: string, invoice: string, details: string) {
    this.unclaimed.push({ company, invoice, details });
  }
  async pushDraftBill(payload: unknown) {
    if (this.pushError) throw this.pushError;
    this.inFlight++;
    this.maxInFlight = Math.max(this.maxInFlight, this.inFlight);
    await tick(this.pushDelay);
    this.inFlight--;
    this.payloads.push(payload);
    return "Successfully created Draft Bill with ID: x";
  }
  async readJson() {
    return this.document;
  }
}

/** Every page with words matches; the reply is chosen per page by its first word. */
function automation(replies: Record<string, InvoiceReply | null>): PageAutomation {
  return {
    matchAutoPushTemplate: (words: OcrWord[], templates: TemplateRow[]) => ({ template: templates[0], words }),
    extractInvoice: async (words) => {
      await tick();
      return replies[words[0].text] ?? null;
    },
    supplierRules: () => "",
  };
}

const pageWords = (...firstWords: string[]) => firstWords.map((t) => [{ text: t, x: 0, y: 0, w: 10, h: 10 }]);
const pages = (n: number, dir = "/scan/b1") =>
  JSON.stringify(Array.from({ length: n }, (_, i) => `${dir}/page_${i + 1}.pdf`));

let backend: FakeBackend;
let sounds: { chime: ReturnType<typeof vi.fn<() => void>>; buzz: ReturnType<typeof vi.fn<() => void>> };
let logs: string[];

beforeEach(() => {
  backend = new FakeBackend();
  sounds = { chime: vi.fn<() => void>(), buzz: vi.fn<() => void>() };
  logs = [];
  for (const level of ["log", "warn", "error"] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
      logs.push(args.map((a) => (a instanceof Error ? a.message : String(a))).join(" "));
    });
  }
});
afterEach(() => vi.restoreAllMocks());

function processor(replies: Record<string, InvoiceReply | null> = {}) {
  return new ScanQueueProcessor(backend, automation(replies), sounds);
}

describe("the loop", () => {
  it("delivers every queued batch oldest first, completes it and plays the chime", async () => {
    backend.add("b1");
    backend.add("b2", { smtp_pass: "row-pass", notes: "Urgent" });
    await processor().trigger();
    expect(backend.batches.map((b) => b.status)).toEqual(["COMPLETED", "COMPLETED"]);
    expect(backend.emails.map((e) => [e.subject, e.smtpPass, e.bodyNotes])).toEqual([
      ["Subject b1", "setting-pass", ""],
      ["Subject b2", "row-pass", "Urgent"],
    ]);
    expect(sounds.chime).toHaveBeenCalledTimes(2);
    expect(logs).toContain("[ScanQueue] Batch b1 successfully completed!");
  });

  it("fails a batch whose e-mail fails with 'Email failed: …', buzzes, and goes on with the next", async () => {
    backend.add("b1");
    backend.add("b2", { combined_emails: "[]" });
    backend.emailError = "Could not send normal email: 550 no such user";
    await processor().trigger();
    expect(backend.status("b1")).toMatchObject({
      status: "FAILED",
      error_message: "Email failed: Could not send normal email: 550 no such user",
    });
    expect(backend.status("b2")!.status).toBe("COMPLETED");
    expect(sounds.buzz).toHaveBeenCalledTimes(1);
    expect(sounds.chime).toHaveBeenCalledTimes(1);
  });

  it("fails a batch with an unreadable list with the parser's message", async () => {
    backend.add("b1", { combined_emails: "[oops" });
    await processor().trigger();
    expect(backend.status("b1")!.status).toBe("FAILED");
    expect(String(backend.status("b1")!.error_message)).toMatch(/JSON/);
  });

  it("fails the batch when the templates cannot be read, but not for a page that fails", async () => {
    backend.add("b1", { single_page_paths: pages(1) });
    backend.failTemplates = true;
    await processor().trigger();
    expect(backend.status("b1")).toMatchObject({ status: "FAILED", error_message: "no such table: OcrTemplates" });

    backend.failTemplates = false;
    backend.add("b2", { single_page_paths: pages(1), company_ids: '["c-1"]' });
    backend.readJson = async () => {
      throw new Error("file vanished");
    };
    await processor().trigger();
    expect(backend.status("b2")!.status).toBe("COMPLETED");
    expect(logs).toContain("[ScanQueue] Error processing page /scan/b1/page_1.pdf: file vanished");
  });

  it("ends on a failed status write with the unexpected-error log and clears the running flag", async () => {
    backend.add("b1");
    backend.failStatusWrite = true;
    const p = processor();
    await p.trigger();
    expect(logs).toContain("[ScanQueue] Queue worker encountered unexpected error: disk I/O error");
    expect(p.isRunning()).toBe(false);
  });

  it("runs one loop only: a second trigger refreshes the views, the running loop takes the new batch", async () => {
    backend.add("b1");
    const p = processor();
    const refreshed = vi.fn(async () => undefined);
    p.setViews({
      refreshStatusCard: refreshed,
      refreshHistory: refreshed,
      refreshLiveQueue: refreshed,
      setDetail: () => {},
    });
    const first = p.trigger();
    expect(p.isRunning()).toBe(true);
    backend.add("b2");
    const processing = backend.markProcessing.bind(backend);
    backend.markProcessing = async (id: string) => {
      expect(backend.batches.filter((b) => b.status === "PROCESSING")).toEqual([]);
      await processing(id);
    };
    const calls = refreshed.mock.calls.length;
    await p.trigger();
    expect(refreshed.mock.calls.length).toBeGreaterThanOrEqual(calls + 2);
    expect(p.isRunning()).toBe(true);
    await first;
    expect(p.isRunning()).toBe(false);
    expect(backend.batches.map((b) => b.status)).toEqual(["COMPLETED", "COMPLETED"]);
    expect(backend.emails).toHaveLength(2);
  });

  it("completes a batch with no pages and no addresses at once, sending nothing", async () => {
    backend.add("b1", { combined_emails: "[]", single_page_emails: null });
    await processor().trigger();
    expect(backend.status("b1")!.status).toBe("COMPLETED");
    expect(backend.emails).toHaveLength(0);
  });

  it("fills the detail line while it works", async () => {
    backend.add("b1", { single_page_paths: pages(2) });
    backend.document = pageWords("x", "y");
    const details: string[] = [];
    const p = processor();
    const none = async () => undefined;
    p.setViews({
      refreshStatusCard: none,
      refreshHistory: none,
      refreshLiveQueue: none,
      setDetail: (t) => details.push(t),
    });
    await p.trigger();
    expect(details).toEqual([
      'Processing batch: "Subject b1" (Sending email & OCR in parallel)...',
      "OCR & AI processing page 1 of 2 (Batch: Subject b1)...",
      "OCR & AI processing page 2 of 2 (Batch: Subject b1)...",
    ]);
  });
});

const valid = (invoiceNo: string, extra: InvoiceReply = {}): InvoiceReply => ({
  isValidInvoice: true,
  invoiceNo,
  invoiceTotal: 100,
  ...extra,
});

describe("page delivery", () => {
  it("handles seven pages as groups of three, three and one", async () => {
    backend.add("b1", { single_page_paths: pages(7), company_ids: '["c-1"]' });
    backend.document = pageWords("p1", "p2", "p3", "p4", "p5", "p6", "p7");
    backend.pushDelay = 5;
    const replies = Object.fromEntries(Array.from({ length: 7 }, (_, i) => [`p${i + 1}`, valid(`INV-${i + 1}`)]));
    const started: number[] = [];
    const payloadsAtStart: number[] = [];
    const p = processor(replies);
    p.setViews({
      refreshStatusCard: async () => undefined,
      refreshHistory: async () => undefined,
      refreshLiveQueue: async () => undefined,
      setDetail: (t) => {
        const m = /page (\d) of 7/.exec(t);
        if (!m) return;
        started.push(Number(m[1]));
        payloadsAtStart.push(backend.payloads.length);
      },
    });
    await p.trigger();
    expect(started).toEqual([1, 2, 3, 4, 5, 6, 7]);
    // Pages 4-6 start only when the first three are pushed, page 7 after six.
    expect(payloadsAtStart).toEqual([0, 0, 0, 3, 3, 3, 6]);
    expect(backend.maxInFlight).toBe(3);
    expect(backend.pushed.map((x) => x.invoice).sort()).toEqual(
      ["INV-1", "INV-2", "INV-3", "INV-4", "INV-5", "INV-6", "INV-7"].sort(),
    );
  });

  it("pushes once per company; the same company listed twice is skipped with warning, buzz and audit", async () => {
    backend.add("b1", { single_page_paths: pages(1), company_ids: '["c-1","c-2","c-1"]' });
    backend.document = pageWords("p1");
    backend.taxes = { "c-2": "Exclusive" };
    await processor({ p1: valid("INV-7", { orderNo: "PO9", consultant: "J Doe", date: "2026-07-20" }) }).trigger();
    expect(backend.payloads).toEqual([
      {
        items: [{ sku: "OCR-SUMMARY", desc: "J Doe", qty: 1, price: 100 }],
        image_path: "/scan/b1/page_1.pdf",
        supplier_name: "Acme Ltd",
        invoice_number: "INV-7",
        order_details: "PO9",
        date: "2026-07-20",
        target_company: "c-1",
        line_amount_type: "Inclusive",
      },
      expect.objectContaining({ target_company: "c-2", line_amount_type: "Exclusive" }),
    ]);
    expect(backend.audits).toEqual([
      {
        company: "c-1",
        invoice: "INV-7",
        details: "Skipped duplicate draft bill: 'Acme Ltd', Invoice 'INV-7' (Originally pushed at 2026-12-15 07:00:00)",
      },
    ]);
    expect(logs).toContain(
      "[Duplicate Guard] Invoice INV-7 for Acme Ltd was already pushed on 2026-12-15 07:00:00. Skipping push.",
    );
    expect(logs).toContain("[ScanQueue] Successfully pushed page to Xero for company c-2 (Tax: Exclusive)!");
    expect(sounds.buzz).toHaveBeenCalledTimes(1);
    expect(backend.status("b1")!.status).toBe("COMPLETED");
  });

  it("pushes an invoice without a number every time: the guard does not apply", async () => {
    backend.add("b1", { single_page_paths: pages(1), company_ids: '["c-1","c-1"]' });
    backend.document = pageWords("p1");
    await processor({ p1: valid("") }).trigger();
    expect(backend.pushed).toEqual([
      { company: "c-1", supplier: "Acme Ltd", invoice: "N/A", order: null },
      { company: "c-1", supplier: "Acme Ltd", invoice: "N/A", order: null },
    ]);
    expect(backend.audits).toEqual([]);
  });

  it("pushes one invoice once when two pages of one group carry it for the same company", async () => {
    backend.add("b1", { single_page_paths: pages(3), company_ids: '["c-1"]' });
    backend.document = pageWords("dup", "dup", "other");
    backend.pushDelay = 10; // the slow push is what let the second page through before
    await processor({ dup: valid("INV-9"), other: valid("INV-10") }).trigger();
    expect(backend.pushed.filter((x) => x.invoice === "INV-9")).toHaveLength(1);
    expect(backend.audits.map((a) => a.invoice)).toEqual(["INV-9"]);
    expect(backend.pushed.map((x) => x.invoice)).toContain("INV-10");
  });

  it("pushes nothing without a company, without a key, for a page without words or an invalid invoice", async () => {
    backend.document = pageWords("p1", "bad");
    backend.document = [...(backend.document as unknown[]), []];
    backend.add("b1", { single_page_paths: pages(3), company_ids: "[]" });
    await processor({ p1: valid("INV-1"), bad: { isValidInvoice: false } }).trigger();
    expect(backend.payloads).toHaveLength(0);

    backend.add("b2", { single_page_paths: pages(3), company_ids: '["c-1"]' });
    await processor({ p1: valid("INV-1"), bad: { isValidInvoice: "true" } }).trigger();
    expect(backend.pushed.map((x) => x.invoice)).toEqual(["INV-1"]);
    expect(logs).toContain("[ScanQueue] Template matched but AI determined it is not a valid invoice.");

    backend.key = null;
    backend.pushed = [];
    backend.add("b3", { single_page_paths: pages(1), company_ids: '["c-1"]' });
    await processor({ p1: valid("INV-2") }).trigger();
    expect(backend.pushed).toEqual([]);
  });

  it("ends a page whose push fails, remaining companies included, and still completes the batch", async () => {
    backend.add("b1", { single_page_paths: pages(1), company_ids: '["c-1","c-2"]' });
    backend.document = pageWords("p1");
    backend.pushDraftBill = async () => {
      throw "Failed to create draft bill: 400";
    };
    await processor({ p1: valid("INV-1") }).trigger();
    expect(backend.pushed).toEqual([]);
    expect(logs).toContain("[ScanQueue] Error processing page /scan/b1/page_1.pdf: Failed to create draft bill: 400");
    expect(backend.status("b1")!.status).toBe("COMPLETED");
  });
});

describe("the duplicate guard shared by every station", () => {
  const twoStations = () => {
    const claims: Claims = new Map();
    const a = new FakeBackend();
    const b = new FakeBackend();
    b.station = "station-2";
    a.claims = b.claims = claims;
    for (const x of [a, b]) {
      x.add("b1", { single_page_paths: pages(1), company_ids: '["c-1"]' });
      x.document = pageWords("p1");
    }
    return { a, b, claims };
  };

  it("lets exactly one of two stations push the same invoice at the same moment", async () => {
    const { a, b, claims } = twoStations();
    const reply = { p1: valid("INV-9") };
    await Promise.all([
      new ScanQueueProcessor(a, automation(reply), sounds).trigger(),
      new ScanQueueProcessor(b, automation(reply), sounds).trigger(),
    ]);
    expect(a.payloads.length + b.payloads.length).toBe(1);
    const loser = a.payloads.length === 1 ? b : a;
    expect(loser.audits).toEqual([
      {
        company: "c-1",
        invoice: "INV-9",
        details: "Skipped duplicate draft bill: 'Acme Ltd', Invoice 'INV-9' (Originally pushed at 2026-12-16 09:00:00)",
      },
    ]);
    expect(loser.pushed).toEqual([]);
    expect(sounds.buzz).toHaveBeenCalledTimes(1);
    expect([...claims!.values()].map((c) => c.status)).toEqual(["pushed"]);
    expect([a, b].map((x) => x.status("b1")!.status)).toEqual(["COMPLETED", "COMPLETED"]);
  });

  it("gives a claim back when the push fails, so a retry pushes", async () => {
    backend.add("b1", { single_page_paths: pages(1), company_ids: '["c-1"]' });
    backend.document = pageWords("p1");
    backend.pushError = "Xero said no";
    await processor({ p1: valid("INV-3") }).trigger();
    expect(backend.claims!.size).toBe(0);
    backend.pushError = null;
    backend.status("b1")!.status = "QUEUED";
    await processor({ p1: valid("INV-3") }).trigger();
    expect(backend.payloads.length).toBe(1);
    expect(backend.audits).toEqual([]);
  });

  it("pushes on the local guard alone when the endpoint cannot be asked, and says so in the audit", async () => {
    backend.claims = null;
    backend.add("b1", { single_page_paths: pages(1), company_ids: '["c-1"]' });
    backend.document = pageWords("p1");
    await processor({ p1: valid("INV-4") }).trigger();
    expect(backend.payloads.length).toBe(1);
    expect(backend.unclaimed).toEqual([
      {
        company: "c-1",
        invoice: "INV-4",
        details:
          "Pushed draft bill: 'Acme Ltd', Invoice 'INV-4' checked against this station only; the other stations could not be asked (connection refused)",
      },
    ]);
    // The local record still guards this station's own second push.
    backend.add("b2", { single_page_paths: pages(1), company_ids: '["c-1"]' });
    await processor({ p1: valid("INV-4") }).trigger();
    expect(backend.payloads.length).toBe(1);
    expect(backend.audits.map((x) => x.invoice)).toEqual(["INV-4"]);
  });
});
