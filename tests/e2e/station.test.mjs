// The scanner station and its background queue, through the real window: a
// person scans on a SANE-listed scanner (the engine is a stand-in that hands
// over drawn document pages, so blank checks, recognition and PDFs run for
// real), the batch is queued, and the processor mails it through a real SMTP
// server; failures, retries, cancelling and a batch left behind by an ended
// run are driven the way a person meets them.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { startAiFakes } from "./fakes/ai.mjs";
import { Terminal, callHook, fakeScanEngine, tempDir, waitFor, waitReady } from "./harness.mjs";
import * as station from "./station.helpers.mjs";
import { SMTP_PASS, SMTP_USER, drawPage } from "./station.helpers.mjs";

let smtp;
let ai;
let t;
let home;
let engine;
let pagesDir;
const pageFiles = [];

const mails = () => smtp.mails();

async function waitForMails(n) {
  return waitFor(() => mails().length >= n && mails(), {
    timeout: 90000,
    message: `${n} e-mails`,
  });
}

/** The engine hands over these pages on its feeder. */
function loadFeeder(files) {
  engine.loadPages("feeder", files);
}

before(async () => {
  smtp = await station.startSmtp();
  ai = await startAiFakes();
  home = tempDir("corvane-station-");
  engine = fakeScanEngine(home, { devices: 1 });
  pagesDir = tempDir("corvane-station-pages-");
  for (let i = 1; i <= 2; i++) {
    const file = path.join(pagesDir, `page-${i}.png`);
    drawPage(file, [
      "Karoo Packaging Supplies (Pty) Ltd",
      "TAX INVOICE",
      `Invoice Number: INV-20${i}`,
      "Order No: PO88231",
      `Delivery page ${i} of the consignment`,
      "Total Due: R 1234.50",
    ]);
    pageFiles.push(file);
  }

  t = await Terminal.open({
    home,
    settings: ai.settings,
    env: { SANE_CONFIG_DIR: engine.sane },
  });
  await waitReady(t);
  for (const [id, name, surname, email, format, company] of [
    ["u-ann", "Ann", "Lee", "ann@corvane.test", "combined", "comp-a"],
    ["u-bob", "Bob", null, "bob@corvane.test", "single", "comp-a"],
    ["u-cy", "Cy", "Roe", "cy@corvane.test", "", null],
  ]) {
    await t.execute(
      "INSERT INTO Users (id, name, surname, role, email, scan_format, company_id) VALUES ($1, $2, $3, 'PICKER', $4, $5, $6)",
      [id, name, surname, email, format, company],
    );
  }
  await setSettings({
    smtp_server: "127.0.0.1",
    smtp_port: `${smtp.port}abc`, // only the leading number counts
    smtp_user: SMTP_USER,
    smtp_pass: SMTP_PASS,
    smtp_encryption: "none",
  });
  await login();
  await openScanner();
});

after(async () => {
  await t?.close();
  await smtp?.child.stop();
  await ai?.stop();
  for (const d of [home, pagesDir, smtp?.outdir]) if (d) fs.rmSync(d, { recursive: true, force: true });
});

const setSettings = (values) => station.setSettings(t, values);
const login = () => station.login(t);
const openScanner = () => station.openScanner(t);
const chooseScanner = () => station.chooseScanner(t);
const tick = (label) => station.tick(t, label);
const setField = (placeholder, text) => station.setField(t, placeholder, text);
const scanAndQueue = (opts) => station.scanAndQueue(t, opts);
const batches = () => station.batches(t);
const waitForStatus = (id, status) => station.waitForStatus(t, id, status);
const historyRows = () => station.historyRows(t);
const watchSounds = () => station.watchSounds(t);
const tones = () => station.tones(t);

test("Scan & Send refuses without a scanner, without a recipient and with incomplete SMTP settings", async () => {
  const recipients = await t.exec(
    "return Array.from(document.querySelectorAll('#station-recipients label')).map((l) => l.textContent.trim())",
  );
  // Every user with an address is offered, whatever the company, by name.
  assert.deepEqual(recipients, [
    "Ann Lee (ann@corvane.test)",
    "Bob  (bob@corvane.test)",
    "Cy Roe (cy@corvane.test)",
    "System SuperAdmin (superadmin@warehouse.invalid)",
  ]);
  assert.equal(await t.exec("return document.getElementById('station-subject').value"), "Zelvan Scan");
  assert.equal(await t.textOf("#station-recent-subjects"), "No recent subjects");

  await t.clickText("Scan & Send", { tag: "button" });
  assert.equal(await t.answerDialog(), "Please select a scanner from the list.");
  await chooseScanner();
  await t.clickText("Scan & Send", { tag: "button" });
  assert.equal(await t.answerDialog(), "Please select at least one user to send the scan to.");

  await tick("Ann Lee (ann@corvane.test)");
  for (const port of ["abc", "0"]) {
    await setSettings({ smtp_port: port });
    await t.clickText("Scan & Send", { tag: "button" });
    assert.equal(
      await t.answerDialog(),
      "SMTP configuration is missing or incomplete. Please go to System Settings and configure SMTP.",
    );
  }
  await setSettings({ smtp_port: `${smtp.port}abc` });
  assert.deepEqual(await batches(), [], "a refusal writes nothing");
  assert.equal(await t.exec("return document.getElementById('station-scan-btn').disabled"), false);
  await tick("Ann Lee (ann@corvane.test)");
});

test("a batch for a combined and a single-page recipient is mailed, chimes and shows as done", async () => {
  loadFeeder(pageFiles);
  await watchSounds();
  await setField("Subject line...", "  Karoo delivery  ");
  await setField("Add custom notes here to be included in the email body...", " Dock 4, urgent ");
  await tick("Ann Lee (ann@corvane.test)");
  await tick("Bob  (bob@corvane.test)");
  const before = new Set((await batches()).map((b) => b.id));
  await t.clickText("Scan & Send", { tag: "button" });
  await waitFor(
    async () =>
      (await t.textOf("#station-status-text")) === "Scanning and auto-orienting document... Please wait." &&
      (await t.exec("return document.getElementById('station-scan-btn').disabled")),
    { message: "the scan to start" },
  );
  await t.screenshot("station-scanning");
  await scanAndQueue({ press: false, before });
  await t.screenshot("station-queued");

  const [batch] = await batches();
  assert.equal(batch.subject, "Karoo delivery");
  assert.equal(batch.notes, "Dock 4, urgent");
  assert.deepEqual(JSON.parse(batch.combined_emails), ["ann@corvane.test"]);
  assert.deepEqual(JSON.parse(batch.single_page_emails), ["bob@corvane.test"]);
  assert.deepEqual(JSON.parse(batch.company_ids), ["comp-a", "comp-a"], "one id per recipient, duplicates kept");
  assert.equal(batch.smtp_port, smtp.port);
  assert.equal(batch.smtp_pass, "", "the password stays out of the queue");
  assert.equal(JSON.parse(batch.single_page_paths).length, 2);

  // The form is ready for the next document: notes emptied, nobody ticked, subject remembered.
  assert.equal(await t.exec("return document.getElementById('station-notes').value"), "");
  assert.equal(await t.exec("return document.querySelectorAll('#station-recipients input:checked').length"), 0);
  assert.equal(await t.exec("return document.getElementById('station-subject').value"), "  Karoo delivery  ");
  assert.equal(await t.textOf("#station-recent-subjects"), "Karoo delivery");

  const [normal, special] = await waitForMails(2);
  assert.deepEqual(normal.rcpt_tos, ["ann@corvane.test"]);
  assert.deepEqual(
    normal.parts.map((p) => p.filename),
    [null, "scanned_document.pdf"],
  );
  assert.equal(normal.subject, "Karoo delivery");
  assert.equal(normal.parts[0].text, "Dock 4, urgent\n\nPlease see the attached scanned document.");
  assert.deepEqual(special.rcpt_tos, ["bob@corvane.test"]);
  assert.deepEqual(
    special.parts.map((p) => [p.filename, p.content_type]),
    [
      [null, "text/plain"],
      ["page_1.pdf", "application/pdf"],
      ["page_2.pdf", "application/pdf"],
    ],
  );
  assert.ok(Buffer.from(special.parts[1].data_b64, "base64").subarray(0, 5).toString() === "%PDF-");

  await waitForStatus(batch.id, "COMPLETED");
  await waitFor(async () => (await tones()).filter((x) => x === "sine").length === 3, { message: "the chime" });
  await waitFor(async () => (await historyRows())[0]?.[2] === "✓ Completed", {
    message: "the history",
  });
  assert.deepEqual((await historyRows())[0], ["Karoo delivery", "2 recipients", "✓ Completed", "Dock 4, urgent", "✕"]);
  assert.equal(await t.visible("#queue-status-card"), false, "the status card goes once the queue is empty");

  await t.clickText("👁 Live Queue Inspector", { tag: "button" });
  await t.findByText("Background Scan Queue");
  await t.findByText("No batch is currently being processed. System is idle.");
  await t.findByText("No batches waiting in queue. Scans added will queue and appear here immediately.");
  const recent = await t.exec(
    "return Array.from(document.querySelectorAll('#live-queue-recent .queue-row')).map((r) => Array.from(r.children).slice(1).map((c) => c.textContent))",
  );
  assert.deepEqual(recent, [["Karoo delivery", "✓ Done", "Dock 4, urgent"]]);
  assert.equal(await t.textOf("#live-queue-badge"), "0 in queue");
  await t.screenshot("station-live-queue");
  await t.clickText("Close Inspector", { tag: "button" });
});

test("a failed e-mail fails the batch with its reason; ↻ Retry sends it again", async () => {
  const before = mails().length;
  await setSettings({ smtp_pass: "wrong-password" });
  loadFeeder([pageFiles[0]]);
  await watchSounds();
  await setField("Subject line...", "Retry me");
  await tick("Ann Lee (ann@corvane.test)");
  const { id } = await scanAndQueue();
  const failed = await waitForStatus(id, "FAILED");
  assert.match(failed.error_message, /^Email failed: Could not send normal email: .*535/);
  assert.ok(failed.completed_at);
  await waitFor(async () => (await tones()).includes("sawtooth"), {
    message: "the error buzz",
  });
  assert.equal(mails().length, before);

  await waitFor(async () => (await historyRows())[0]?.[2] === "✕ Failed", {
    message: "the failed row",
  });
  const [row] = await historyRows();
  assert.equal(row[3], failed.error_message.slice(0, 40) + "...");
  assert.equal(
    await t.exec("return document.querySelector('#station-history tr td.details').title"),
    failed.error_message,
  );
  await t.screenshot("station-failed");

  await setSettings({ smtp_pass: SMTP_PASS });
  await t.clickText("↻ Retry", { tag: "button" });
  const done = await waitForStatus(id, "COMPLETED");
  assert.equal(done.error_message, null);
  const sent = await waitForMails(before + 1);
  assert.deepEqual(sent.at(-1).rcpt_tos, ["ann@corvane.test"]);
  assert.equal(sent.at(-1).subject, "Retry me");
  assert.deepEqual(
    JSON.parse((await t.select("SELECT value FROM SystemSettings WHERE key = 'recent_subjects'"))[0].value),
    ["Retry me", "Karoo delivery"],
  );
});

/** A batch written straight into the queue, as if queued while no processor ran. */
async function queueDirectly(id, subject, status = "QUEUED") {
  const [done] = await t.select(
    "SELECT file_path, single_page_paths FROM ScanQueue WHERE status = 'COMPLETED' LIMIT 1",
  );
  await t.execute(
    "INSERT INTO ScanQueue (id, file_path, single_page_paths, combined_emails, single_page_emails, company_ids, subject, notes, smtp_server, smtp_port, smtp_user, smtp_pass, smtp_encryption, status) VALUES ($1, $2, '[]', '[\"cy@corvane.test\"]', '[]', '[]', $3, '', '127.0.0.1', $4, $5, '', 'none', $6)",
    [id, done.file_path, subject, smtp.port, SMTP_USER, status],
  );
}

test("cancelling a waiting batch removes it, unless it has started by the time the question is answered", async () => {
  await queueDirectly("sq-wait-1", "Cancel me");
  await queueDirectly("sq-wait-2", "Started meanwhile");
  await t.clickText("↻ Refresh History", { tag: "button" });
  await t.clickText("👁 Live Queue Inspector", { tag: "button" });
  await waitFor(async () => (await t.textOf("#live-queue-waiting-count")) === "(2)", { message: "two waiting" });
  const waiting = await t.exec(
    "return Array.from(document.querySelectorAll('#live-queue-waiting .queue-row')).map((r) => r.textContent)",
  );
  assert.match(waiting[0], /^#1Cancel mesq-wait-11 Recipient\(s\)Combined: cy@corvane\.test/);
  assert.match(waiting[1], /^#2Started meanwhile/);
  await t.screenshot("station-live-queue-waiting");

  const cancelButton = async (id) => t.find(`#live-queue-waiting .queue-row[data-batch-id="${id}"] button`);
  await t.click(await cancelButton("sq-wait-1"));
  assert.equal(await t.answerDialog(), 'Remove batch "Cancel me" from the queue?');
  await waitFor(async () => (await t.textOf("#live-queue-waiting-count")) === "(1)", { message: "one waiting" });
  assert.deepEqual(await t.select("SELECT id FROM ScanQueue WHERE id = 'sq-wait-1'"), []);

  const before = mails().length;
  await t.click(await cancelButton("sq-wait-2"));
  const question = await waitFor(() => t.dialogMessage(), {
    message: "the question",
  });
  assert.equal(question, 'Remove batch "Started meanwhile" from the queue?');
  // While the question is open, the processor picks the batch up and delivers it.
  await callHook(t, "triggerScanQueueProcessing");
  assert.equal((await t.select("SELECT status FROM ScanQueue WHERE id = 'sq-wait-2'"))[0].status, "COMPLETED");
  // The processor may have shown "(0)" already; the answer's own refresh draws the waiting list anew.
  await t.exec("document.getElementById('live-queue-waiting').firstChild.__beforeAnswer = true; return true;");
  await t.answerDialog();
  await waitFor(
    async () =>
      (await t.exec(
        "return !document.getElementById('live-queue-waiting').firstChild.__beforeAnswer && document.getElementById('live-queue-waiting-count').textContent;",
      )) === "(0)",
    { message: "none waiting, redrawn after the answer" },
  );
  assert.equal(await t.dialogMessage(), null, "no message follows");
  assert.equal((await t.select("SELECT status FROM ScanQueue WHERE id = 'sq-wait-2'")).length, 1, "nothing removed");
  assert.equal(mails().length, before + 1);
  await t.clickText("Close Inspector", { tag: "button" });
});

test("a batch left processing by an ended run offers ↻ Retry after a restart and is then delivered", async () => {
  await queueDirectly("sq-stale", "Left behind", "PROCESSING");
  await t.reload();
  await waitReady(t);
  await login();
  await openScanner();
  await waitFor(async () => (await historyRows()).some((r) => r[0] === "Left behind" && r[2] === "⚙ Processing"), {
    message: "the stale row",
  });
  const before = mails().length;
  await t.click(await t.find('#station-history tr[data-batch-id="sq-stale"] button'));
  await waitForStatus("sq-stale", "COMPLETED");
  assert.equal((await waitForMails(before + 1)).at(-1).subject, "Left behind");
  await waitFor(async () => (await historyRows()).some((r) => r[0] === "Left behind" && r[2] === "✓ Completed"), {
    message: "the delivered row",
  });
});

test("✕ removes a batch from the history after asking", async () => {
  const rowsBefore = (await historyRows()).length;
  await t.click(await t.find('#station-history tr[data-batch-id="sq-stale"] button[title="Remove entry"]'));
  assert.equal(await t.answerDialog({ accept: false }), "Remove this batch from history?");
  assert.equal((await historyRows()).length, rowsBefore);
  await t.click(await t.find('#station-history tr[data-batch-id="sq-stale"] button[title="Remove entry"]'));
  await t.answerDialog();
  await waitFor(async () => (await historyRows()).length === rowsBefore - 1, {
    message: "the row to go",
  });
  assert.deepEqual(await t.select("SELECT id FROM ScanQueue WHERE id = 'sq-stale'"), []);
  await t.setWindowSize(800, 600);
  await t.screenshot("station-800x600");
  await t.setWindowSize(1280, 900);
  await t.screenshot("station-1280");
});

test("seven pages matching an auto-push template are read by the AI in groups of three, three and one", async () => {
  const pages = [];
  for (let i = 1; i <= 7; i++) {
    const file = path.join(pagesDir, `seven-${i}.png`);
    drawPage(file, [
      "Karoo Packaging Supplies (Pty) Ltd",
      "TAX INVOICE",
      `Invoice Number: INV-70${i}`,
      `Sheet ${i} of seven`,
    ]);
    pages.push(file);
  }
  loadFeeder(pages);
  await t.execute("INSERT INTO OcrTemplates (id, name, fields_json) VALUES ($1, $2, $3)", [
    "tpl-karoo",
    "Karoo Packaging",
    JSON.stringify({
      anchorText: " karoo PACKAGING ",
      enableAutoPushXero: true,
      aiPrompt: "Totals include VAT.",
      fields: [],
    }),
  ]);
  await setSettings({ gemini_api_key: ai.geminiKey });
  // The page's requests to the AI service are held until the test lets them go.
  const { held, release } = await station.holdRequests(t, ai.gemini.url);

  await chooseScanner();
  await setField("Subject line...", "Seven sheets");
  await tick("Cy Roe (cy@corvane.test)");
  const queued = await scanAndQueue();
  const id = queued.id;
  assert.equal(JSON.parse(queued.single_page_paths).length, 7);

  for (const size of [3, 3, 1]) {
    await waitFor(async () => (await held()) === size, {
      timeout: 60000,
      message: `a group of ${size}`,
    });
    // The next group waits for this one: nothing more is asked while it is held.
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(await held(), size);
    assert.equal((await t.select("SELECT status FROM ScanQueue WHERE id = $1", [id]))[0].status, "PROCESSING");
    if (size === 3 && ai.gemini.requests.length === 0) {
      await t.clickText("👁 Live Queue Inspector", { tag: "button" });
      await waitFor(
        async () =>
          /OCR & AI processing page \d of 7 \(Batch: Seven sheets\)\.\.\./.test(await t.textOf(".queue-detail")),
        {
          message: "the page progress in the live queue",
        },
      );
      assert.equal(await t.textOf("#live-queue-badge"), "1 in queue");
      await t.screenshot("station-live-queue-processing");
      await t.clickText("Close Inspector", { tag: "button" });
    }
    assert.equal(await release(), size);
  }
  await waitForStatus(id, "COMPLETED");
  assert.equal(ai.gemini.requests.length, 7);
  assert.deepEqual(ai.gemini.violations(), []);
  const prompts = ai.gemini.requests.map((r) => r.body.contents[0].parts[0].text);
  for (const prompt of prompts) {
    assert.match(prompt, /Supplier-Specific Rules:\nTotals include VAT\.\n/);
    assert.match(prompt, /Karoo/);
  }
  assert.deepEqual(
    prompts.map((p) => Number(/Sheet (\d) of seven/.exec(p)?.[1])).sort(),
    [1, 2, 3, 4, 5, 6, 7],
    "every page's own words, read from the scan",
  );
  // Without a company among the recipients nothing goes to Xero.
  assert.deepEqual(await t.select("SELECT * FROM PushedInvoices"), []);
  await t.reload(); // drops the held fetch
  await waitReady(t);
  await login();
  await openScanner();
});
