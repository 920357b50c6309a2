// A supplier invoice scanned at the scanner station and delivered by the
// background queue to Xero: the page matches an auto-push template, the AI
// model reads it, and a draft bill goes to the Xero organisation of every
// company among the recipients, once per company. Recipients of one company
// and a later scan of the same invoice meet the duplicate guard instead of
// billing the company twice.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { SAMPLE_INVOICE, replies, startAiFakes } from "./fakes/ai.mjs";
import { startFakeXero } from "./fakes/xero.mjs";
import { APP_ID, Terminal, fakeScanEngine, tempDir, waitFor, waitReady } from "./harness.mjs";
import {
  addAutoPushTemplate,
  batches,
  chooseScanner,
  duplicateWarnings,
  drawPage,
  historyRows,
  holdRequests,
  login,
  openScanner,
  scanAndQueue,
  setField,
  setSettings,
  smtpSettings,
  startSmtp,
  tick,
  tones,
  waitForStatus,
  watchSounds,
  watchWarnings,
} from "./station.helpers.mjs";

const TEMPLATE = "Karoo Packaging";
const INVOICE = "INV-4471";
const ANN = "Ann Lee (ann@corvane.test)";
const BOB = "Bob Mokoena (bob@corvane.test)";
const DEE = "Dee Naidoo (dee@corvane.test)";
// Each company has its own Xero connection; the fake tells them apart by their access tokens.
const TOKENS = {
  "comp-north": { access_token: "xat.north-" + Date.now(), refresh_token: "xrt.north" },
  "comp-south": { access_token: "xat.south-" + Date.now(), refresh_token: "xrt.south" },
};

let smtp;
let ai;
let xero;
let t;
let home;
let engine;
let page;

before(async () => {
  smtp = await startSmtp();
  ai = await startAiFakes();
  // The model reads the page's invoice, wrapped in a code fence the queue's clean-up removes.
  ai.gemini.reply(
    replies.fenced({ ...SAMPLE_INVOICE, invoiceNo: INVOICE, orderNo: "PO88231", invoiceTotal: 1234.5 }, "json"),
  );
  xero = await startFakeXero();
  home = tempDir("corvane-autopush-");
  engine = fakeScanEngine(home, { devices: 1 });
  page = path.join(home, "invoice.png");
  drawPage(page, [
    "Karoo Packaging Supplies (Pty) Ltd",
    "TAX INVOICE",
    `Invoice Number: ${INVOICE}`,
    "Order No: PO88231",
    "Consultant: Jane Dube",
    "Total Due: R 1234.50",
  ]);
  engine.loadPages("feeder", [page]);
  // Connections made earlier: token files in the application data folder.
  const data = path.join(home, "data", APP_ID);
  fs.mkdirSync(data, { recursive: true });
  for (const [company, pair] of Object.entries(TOKENS)) {
    fs.writeFileSync(path.join(data, `xero_tokens_${company}.json`), JSON.stringify(pair));
    xero.acceptTokens(pair);
  }

  t = await Terminal.open({
    home,
    settings: {
      ...ai.settings,
      "xero.login_url": xero.url,
      "xero.identity_url": xero.url,
      "xero.api_url": xero.url,
    },
    env: { SANE_CONFIG_DIR: engine.sane },
  });
  await waitReady(t);
  await t.execute("INSERT INTO Companies (id, name, tax_setting) VALUES ('comp-north', 'Karoo North', 'Exclusive')");
  await t.execute("INSERT INTO Companies (id, name, tax_setting) VALUES ('comp-south', 'Karoo South', '')");
  for (const [id, name, surname, email, format, company] of [
    ["u-ann", "Ann", "Lee", "ann@corvane.test", "combined", "comp-north"],
    ["u-bob", "Bob", "Mokoena", "bob@corvane.test", "single", "comp-north"],
    ["u-dee", "Dee", "Naidoo", "dee@corvane.test", "combined", "comp-south"],
  ]) {
    await t.execute(
      "INSERT INTO Users (id, name, surname, role, email, scan_format, company_id) VALUES ($1, $2, $3, 'PICKER', $4, $5, $6)",
      [id, name, surname, email, format, company],
    );
  }
  await addAutoPushTemplate(t, TEMPLATE);
  await setSettings(t, {
    ...smtpSettings(smtp),
    gemini_api_key: ai.geminiKey,
  });
  await login(t);
  await openScanner(t);
  await chooseScanner(t);
  // The duplicate guard's warning goes to the page's console.
  await watchWarnings(t);
});

after(async () => {
  await t?.close();
  await smtp?.child.stop();
  await ai?.stop();
  await xero?.close();
});

const bills = () => xero.requests.filter((r) => r.method === "POST" && r.path === "/api.xro/2.0/Invoices");
const attachments = () => xero.requests.filter((r) => /^\/api\.xro\/2\.0\/Invoices\/[^/]+\/Attachments\//.test(r.path));
const warnings = () => duplicateWarnings(t);
const skips = () =>
  t.select(
    "SELECT company_id, user_id, entity_type, entity_id, details FROM AuditLogs WHERE action = 'SKIP_DUPLICATE' ORDER BY rowid",
  );
const pushedAt = async (company) =>
  (await t.select("SELECT pushed_at FROM PushedInvoices WHERE company_id = $1", [company]))[0].pushed_at;

/** The draft bill as Xero receives it for this page. */
const billBody = (lineAmountTypes) =>
  `{"Invoices":[{"Type":"ACCPAY","Contact":{"Name":"${TEMPLATE}"},"InvoiceNumber":"${INVOICE}","Reference":"PO88231",` +
  `"Date":"${SAMPLE_INVOICE.date}","Status":"DRAFT","LineAmountTypes":"${lineAmountTypes}","LineItems":[{"Description":` +
  `"${SAMPLE_INVOICE.consultant}","Quantity":1.0,"UnitAmount":1234.5,"AccountCode":"400"}]}]}`;

test("a scanned invoice matching an auto-push template is billed once to each company of its recipients", async () => {
  await watchSounds(t);
  await setField(t, "Subject line...", "Karoo invoice");
  for (const who of [ANN, BOB, DEE]) await tick(t, who);
  // The AI request waits until the journey has looked at the queue.
  const aiRequests = await holdRequests(t, ai.gemini.url);
  const batch = await scanAndQueue(t);
  assert.deepEqual(JSON.parse(batch.company_ids), ["comp-north", "comp-north", "comp-south"]);
  const [pagePath] = JSON.parse(batch.single_page_paths);

  await waitFor(async () => (await aiRequests.held()) === 1, {
    timeout: 60000,
    message: "the AI request for the page",
  });
  assert.equal(await t.textOf("#queue-status-title"), "Background Queue Active: 1 Batch Remaining");
  assert.equal(await t.textOf("#queue-status-detail"), "OCR & AI processing page 1 of 1 (Batch: Karoo invoice)...");
  await t.clickText("👁 Live Queue Inspector", { tag: "button" });
  await t.findByText("⚡ In Progress");
  assert.equal(await t.textOf("#live-queue-badge"), "1 in queue");
  assert.equal(await t.textOf(".queue-detail"), "OCR & AI processing page 1 of 1 (Batch: Karoo invoice)...");
  await t.screenshot("autopush-live-queue-processing");
  assert.equal(bills().length, 0, "nothing is billed before the page is read");
  assert.equal(await aiRequests.release(), 1);
  await aiRequests.stop();

  await waitForStatus(t, batch.id, "COMPLETED");
  await waitFor(
    async () =>
      (
        await t.exec(
          "return Array.from(document.querySelectorAll('#live-queue-recent .queue-row')).map((r) => r.children[2].textContent)",
        )
      )[0] === "✓ Done",
    { message: "the batch done in the live queue" },
  );
  await t.findByText("No batch is currently being processed. System is idle.");
  await t.screenshot("autopush-live-queue-done");
  await t.clickText("Close Inspector", { tag: "button" });
  await waitFor(async () => (await historyRows(t))[0]?.[2] === "✓ Completed", { message: "the history" });

  // Xero: one draft bill per company, each with its own connection and tax setting, each with the page attached.
  const sent = bills();
  assert.deepEqual(
    sent.map((r) => r.headers.authorization),
    [`Bearer ${TOKENS["comp-north"].access_token}`, `Bearer ${TOKENS["comp-south"].access_token}`],
  );
  assert.deepEqual(
    sent.map((r) => r.body),
    [billBody("Exclusive"), billBody("Inclusive")],
  );
  assert.ok(sent.every((r) => r.headers["xero-tenant-id"] === xero.config.connections[0].tenantId));
  const attached = attachments();
  assert.equal(attached.length, 2);
  for (const a of attached) {
    assert.ok(a.path.endsWith("/Attachments/" + encodeURIComponent(path.basename(pagePath))), a.path);
    assert.equal(Buffer.from(a.bodyBase64, "base64").subarray(0, 5).toString(), "%PDF-");
  }
  assert.deepEqual(
    await t.select(
      "SELECT company_id, supplier_name, invoice_number, order_details FROM PushedInvoices ORDER BY rowid",
    ),
    [
      { company_id: "comp-north", supplier_name: TEMPLATE, invoice_number: INVOICE, order_details: "PO88231" },
      { company_id: "comp-south", supplier_name: TEMPLATE, invoice_number: INVOICE, order_details: "PO88231" },
    ],
  );

  // Bob's company was billed for Ann already: skipped with the warning, the buzz and the audit entry.
  const north = await pushedAt("comp-north");
  assert.deepEqual(await warnings(), [
    `[Duplicate Guard] Invoice ${INVOICE} for ${TEMPLATE} was already pushed on ${north}. Skipping push.`,
  ]);
  assert.deepEqual(await skips(), [
    {
      company_id: "comp-north",
      user_id: "u-super",
      entity_type: "XeroDraftBill",
      entity_id: INVOICE,
      details: `Skipped duplicate draft bill: '${TEMPLATE}', Invoice '${INVOICE}' (Originally pushed at ${north})`,
    },
  ]);
  await waitFor(async () => (await tones(t)).filter((x) => x === "sine").length === 3, { message: "the chime" });
  assert.equal((await tones(t)).filter((x) => x === "sawtooth").length, 1, "one buzz for the one skip");

  // The e-mails went out beside the bills.
  const mails = await waitFor(() => smtp.mails().length >= 2 && smtp.mails(), { message: "the e-mails" });
  assert.deepEqual(mails.map((m) => m.rcpt_tos.sort()).sort(), [
    ["ann@corvane.test", "dee@corvane.test"],
    ["bob@corvane.test"],
  ]);
  assert.equal(ai.gemini.requests.length, 1);
  assert.deepEqual(ai.gemini.violations(), []);
});

test("the same invoice scanned again for a company that has it is refused as a duplicate", async () => {
  await watchSounds(t);
  await t.exec("window.__warnings.length = 0; return true;");
  const requestsBefore = xero.requests.length;
  engine.loadPages("feeder", [page]);
  await setField(t, "Subject line...", "Karoo invoice again");
  await tick(t, DEE);
  const batch = await scanAndQueue(t);
  assert.deepEqual(JSON.parse(batch.company_ids), ["comp-south"]);
  await waitForStatus(t, batch.id, "COMPLETED");
  await waitFor(
    async () =>
      (await historyRows(t))[0]?.[0] === "Karoo invoice again" && (await historyRows(t))[0][2] === "✓ Completed",
    {
      message: "the history",
    },
  );

  assert.equal(ai.gemini.requests.length, 2, "the page was read");
  assert.deepEqual(xero.requests.slice(requestsBefore), [], "Xero heard nothing");
  assert.equal(bills().length, 2);
  const south = await pushedAt("comp-south");
  assert.deepEqual(await warnings(), [
    `[Duplicate Guard] Invoice ${INVOICE} for ${TEMPLATE} was already pushed on ${south}. Skipping push.`,
  ]);
  const [, again] = await skips();
  assert.deepEqual(again, {
    company_id: "comp-south",
    user_id: "u-super",
    entity_type: "XeroDraftBill",
    entity_id: INVOICE,
    details: `Skipped duplicate draft bill: '${TEMPLATE}', Invoice '${INVOICE}' (Originally pushed at ${south})`,
  });
  assert.equal((await skips()).length, 2);
  assert.equal((await t.select("SELECT count(*) AS n FROM PushedInvoices"))[0].n, 2);
  await waitFor(
    async () => (await tones(t)).includes("sawtooth") && (await tones(t)).filter((x) => x === "sine").length === 3,
    {
      message: "the buzz and the chime",
    },
  );
  assert.equal((await batches(t)).length, 2);
  await t.exec("document.getElementById('station-history').scrollIntoView({ block: 'center' }); return true;");
  await t.screenshot("autopush-history");
});
