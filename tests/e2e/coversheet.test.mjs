// Cover sheets at the scanner station, through the real window, a real
// endpoint and a real SMTP server: sheets printed on the "Scanner" screen
// (their PDFs caught from the viewer and rendered at 300 dpi as a scanner
// would see them) split one feeder stack into routed batches; a sheet printed
// at another station is known through the endpoint; an unknown sheet's page
// stays an ordinary page; a stack that is only a sheet says so.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { Terminal, fakeScanEngine, startCloud, tempDir, waitFor, waitReady } from "./harness.mjs";
import * as station from "./station.helpers.mjs";
import { SMTP_PASS, SMTP_USER, drawPage } from "./station.helpers.mjs";

const ANN = "Ann Lee (ann@corvane.test)";
const BOB = "Bob Khumalo (bob@corvane.test)";
const CY = "Cy Roe (cy@corvane.test)";
const QUEUED = "✓ Batch scanned & queued for background processing! Ready for next scan.";

let smtp;
let cloud;
let t;
let home;
let engine;
let opened;
const pages = [];

/** The PDF the viewer was last asked to open, as a 300-dpi page image. */
function renderOpened(id, dir) {
  const pdf = path.join(opened, `cover_sheet_${id}.pdf`);
  const stem = path.join(dir, `sheet-${id}`);
  execFileSync("pdftoppm", ["-r", "300", "-png", "-singlefile", pdf, stem]);
  return stem + ".png";
}

function pdfPageCount(b64) {
  const text = Buffer.from(b64, "base64").toString("latin1");
  return (text.match(/\/Type \/Page(?!s)/g) ?? []).length;
}

const mails = () => smtp.mails();
const batches = () => station.batches(t);

/** Presses "Scan & Send" and waits until `n` new batches are stored and the line says so. */
async function scanInto(n) {
  const known = new Set((await batches()).map((b) => b.id));
  await t.clickText("Scan & Send", { tag: "button" });
  const added = await waitFor(
    async () => {
      const dialog = await t.dialogMessage();
      if (dialog) throw new Error("unexpected alert: " + dialog);
      const fresh = (await batches()).filter((b) => !known.has(b.id));
      return (await t.textOf("#station-status-text")) === QUEUED && fresh.length === n && fresh;
    },
    { timeout: 180000, message: `${n} batches to be queued` },
  );
  return added;
}

/** Presses "🖨 Print Cover Sheet" and answers the save question; returns the sheet id the question names. */
async function printSheet({ save }) {
  await t.clickText("🖨 Print Cover Sheet", { tag: "button" });
  const question = await t.answerDialog({ accept: save });
  const m = /^Cover sheet ([0-9A-Z]{10}) is open in the viewer\.\nSave a copy to your Documents folder\?$/.exec(
    question,
  );
  assert.ok(m, `the save question: ${question}`);
  return m[1];
}

before(async () => {
  smtp = await station.startSmtp();
  cloud = await startCloud();
  home = tempDir("corvane-cover-");
  engine = fakeScanEngine(home, { devices: 1 });
  opened = path.join(home, "opened");
  fs.mkdirSync(opened);
  // The viewer stands in as a program that keeps a copy of what it was asked to open.
  const viewer = path.join(home, "viewer.sh");
  fs.writeFileSync(viewer, `#!/bin/sh\nfor a; do last="$a"; done\ncp "\${last#file://}" "${opened}/"\n`, {
    mode: 0o755,
  });
  for (let i = 1; i <= 3; i++) {
    const file = path.join(home, `page-${i}.png`);
    drawPage(file, [
      "Karoo Packaging Supplies (Pty) Ltd",
      "DELIVERY NOTE",
      `Delivery Number: DN-40${i}`,
      `Page ${i} of the day's post`,
      "Received in good order",
    ]);
    pages.push(file);
  }
  t = await Terminal.open({
    home,
    settings: { ...cloud.settings, "opener.command": viewer },
    env: { SANE_CONFIG_DIR: engine.sane },
  });
  await waitReady(t);
  await t.execute("INSERT INTO Companies (id, name) VALUES ('comp-b', 'Bravo Trading')");
  for (const [id, name, surname, email, format, company] of [
    ["u-ann", "Ann", "Lee", "ann@corvane.test", "combined", "comp-a"],
    ["u-bob", "Bob", "Khumalo", "bob@corvane.test", "single", null],
    ["u-cy", "Cy", "Roe", "cy@corvane.test", "combined", null],
  ]) {
    await t.execute(
      "INSERT INTO Users (id, name, surname, role, email, scan_format, company_id) VALUES ($1, $2, $3, 'PICKER', $4, $5, $6)",
      [id, name, surname, email, format, company],
    );
  }
  await station.setSettings(t, {
    smtp_server: "127.0.0.1",
    smtp_port: String(smtp.port),
    smtp_user: SMTP_USER,
    smtp_pass: SMTP_PASS,
    smtp_encryption: "none",
  });
  await station.login(t);
  await station.openScanner(t);
  await station.chooseScanner(t);
});

after(async () => {
  await t?.close();
  await smtp?.child.stop();
  await cloud?.stop();
  for (const d of [home, smtp?.outdir, cloud && path.dirname(cloud.dbPath)]) {
    if (d) fs.rmSync(d, { recursive: true, force: true });
  }
});

let sheetA;
let sheetB;

test("🖨 Print Cover Sheet stores the routing row, mirrors it, opens the PDF and saves a copy on request", async () => {
  await station.tick(t, ANN);
  await station.setField(t, "Subject line...", "A's subject");
  sheetA = await printSheet({ save: false });

  await station.tick(t, ANN);
  await station.tick(t, BOB);
  await station.setField(t, "Subject line...", "B's subject");
  await t.click(await t.find("#station-cover-company"));
  await t.click(await t.findByText("Bravo Trading", { tag: "option" }));
  await t.screenshot("coversheet-station");
  sheetB = await printSheet({ save: true });
  const saved = await t.answerDialog();
  const savedPath = /^Cover sheet saved to (.+)$/.exec(saved)?.[1];
  assert.ok(savedPath && savedPath.endsWith(`cover_sheet_${sheetB}.pdf`), saved);
  assert.equal(fs.readFileSync(savedPath).subarray(0, 5).toString(), "%PDF-");
  await station.tick(t, BOB);

  const [a] = await t.select("SELECT * FROM CoverSheets WHERE id = $1", [sheetA]);
  assert.equal(a.subject, "A's subject");
  assert.deepEqual(JSON.parse(a.combined_emails), ["ann@corvane.test"]);
  assert.deepEqual(JSON.parse(a.single_page_emails), []);
  assert.deepEqual(JSON.parse(a.company_ids), ["comp-a"]);
  assert.equal(a.company_id, null);
  assert.equal(a.created_by, "u-super");
  const [b] = await t.select("SELECT * FROM CoverSheets WHERE id = $1", [sheetB]);
  assert.deepEqual(JSON.parse(b.single_page_emails), ["bob@corvane.test"]);
  assert.equal(b.company_id, "comp-b");

  // The sheet's own words: what it routes, and that it leaves the scan.
  const text = execFileSync("pdftotext", [path.join(opened, `cover_sheet_${sheetB}.pdf`), "-"]).toString();
  for (const words of [sheetB, "B's subject", BOB, "Bravo Trading", "This page is removed from the scan."]) {
    assert.ok(text.replace(/\s+/g, " ").includes(words), `the sheet shows "${words}":\n${text}`);
  }
  // Any station of the group can read the sheets: both rows reach the endpoint through the write path.
  await waitFor(
    async () => (await cloud.query("SELECT id FROM CoverSheets WHERE id IN (?, ?)", [sheetA, sheetB])).length === 2,
    { timeout: 30000, message: "the sheets at the endpoint" },
  );
});

test("one stack [sheet A, 2 pages, sheet B, 1 page] is mailed as two routed batches", async () => {
  const dir = tempDir("corvane-cover-stack-");
  // Sheet B goes in upside down.
  const upsideDownB = path.join(dir, "sheet-b-turned.png");
  execFileSync("convert", [renderOpened(sheetB, dir), "-rotate", "180", upsideDownB]);
  engine.loadPages("feeder", [renderOpened(sheetA, dir), pages[0], pages[1], upsideDownB, pages[2]]);
  await station.tick(t, CY);
  await station.setField(t, "Subject line...", "Desk choice");
  const before = mails().length;
  const added = await scanInto(2);
  const bySubject = Object.fromEntries(added.map((b) => [b.subject, b]));
  assert.deepEqual(Object.keys(bySubject).sort(), ["A's subject", "B's subject"]);
  const a = bySubject["A's subject"];
  const b = bySubject["B's subject"];
  assert.deepEqual(JSON.parse(a.combined_emails), ["ann@corvane.test"]);
  assert.equal(JSON.parse(a.single_page_paths).length, 2);
  assert.deepEqual(JSON.parse(a.company_ids), ["comp-a"]);
  assert.deepEqual(JSON.parse(b.single_page_emails), ["bob@corvane.test"]);
  assert.equal(JSON.parse(b.single_page_paths).length, 1);
  assert.deepEqual(JSON.parse(b.company_ids), ["comp-b"], "the sheet's company replaces its recipients' own");

  await station.waitForStatus(t, a.id, "COMPLETED");
  await station.waitForStatus(t, b.id, "COMPLETED");
  const sent = mails().slice(before);
  assert.equal(sent.length, 2, "nothing goes to the recipient chosen on screen: no page came before the first sheet");
  const toAnn = sent.find((m) => m.rcpt_tos.includes("ann@corvane.test"));
  const toBob = sent.find((m) => m.rcpt_tos.includes("bob@corvane.test"));
  assert.equal(toAnn.subject, "A's subject");
  const annPdf = toAnn.parts.filter((p) => p.filename);
  assert.deepEqual(
    annPdf.map((p) => p.filename),
    ["scanned_document.pdf"],
  );
  assert.equal(pdfPageCount(annPdf[0].data_b64), 2, "the sheet page is in no document");
  assert.equal(toBob.subject, "B's subject");
  assert.deepEqual(
    toBob.parts.filter((p) => p.filename).map((p) => p.filename),
    ["page_1.pdf"],
  );

  await waitFor(
    async () => {
      const rows = (await station.historyRows(t)).slice(0, 2).map((r) => r.slice(0, 3).join(" | "));
      return (
        rows.includes("A's subject | 1 recipient | ✓ Completed") &&
        rows.includes("B's subject | 1 recipient | ✓ Completed")
      );
    },
    { message: "both batches in the history" },
  );
  fs.rmSync(dir, { recursive: true, force: true });
});

test("an unknown sheet's page stays in its batch; a sheet printed elsewhere routes through the endpoint", async () => {
  const dir = tempDir("corvane-cover-unknown-");
  // A sheet no station stored, and one another station stored at the endpoint only.
  const made = await t.invoke("make_cover_sheet", {
    id: "QQQQQQQQQQ",
    subject: "Nobody's",
    recipients: ["x@corvane.test"],
    company: "",
  });
  assert.ok(made.ok, made.error);
  await cloud.exec(
    "INSERT INTO CoverSheets (id, subject, combined_emails, single_page_emails, company_ids, company_id, created_by) VALUES (?, ?, ?, ?, ?, ?, ?)",
    ["RRRRRRRRRR", "From the north desk", '["cy@corvane.test"]', "[]", "[]", null, "u-north"],
  );
  assert.ok(
    (
      await t.invoke("make_cover_sheet", {
        id: "RRRRRRRRRR",
        subject: "",
        recipients: [],
        company: "",
      })
    ).ok,
  );

  engine.loadPages("feeder", [
    pages[0],
    renderOpened("QQQQQQQQQQ", dir),
    pages[1],
    renderOpened("RRRRRRRRRR", dir),
    pages[2],
  ]);
  await station.tick(t, ANN);
  await station.setField(t, "Subject line...", "Desk choice");
  const added = await scanInto(2);
  const desk = added.find((b) => b.subject === "Desk choice");
  const north = added.find((b) => b.subject === "From the north desk");
  assert.equal(JSON.parse(desk.single_page_paths).length, 3, "page 1, the unknown sheet and page 3");
  assert.deepEqual(JSON.parse(desk.combined_emails), ["ann@corvane.test"]);
  assert.equal(JSON.parse(north.single_page_paths).length, 1);
  assert.deepEqual(JSON.parse(north.combined_emails), ["cy@corvane.test"]);
  const [kept] = await t.select("SELECT * FROM CoverSheets WHERE id = 'RRRRRRRRRR'");
  assert.equal(kept?.subject, "From the north desk", "a sheet found at the endpoint is kept here for later stacks");

  const log = fs.readFileSync(path.join(home, "tmp", "corvane_scanner.log"), "utf8");
  assert.match(
    log,
    /Page 2: cover sheet code CVX1:QQQQQQQQQQ is not known here or at the endpoint; kept as an ordinary page\./,
  );
  await station.waitForStatus(t, desk.id, "COMPLETED");
  await station.waitForStatus(t, north.id, "COMPLETED");
  fs.rmSync(dir, { recursive: true, force: true });
});

test("a stack that is only a sheet says so and queues nothing", async () => {
  const dir = tempDir("corvane-cover-only-");
  engine.loadPages("feeder", [renderOpened(sheetA, dir)]);
  await station.tick(t, CY);
  const before = (await batches()).length;
  await t.clickText("Scan & Send", { tag: "button" });
  const message = await waitFor(() => t.dialogMessage(), {
    timeout: 120000,
    message: "the alert",
  });
  assert.equal(
    message,
    "The scan held only a cover sheet and no pages to send. Put the pages behind the sheet and scan again.",
  );
  await t.answerDialog();
  assert.equal((await batches()).length, before);
  const log = fs.readFileSync(path.join(home, "tmp", "corvane_scanner.log"), "utf8");
  assert.match(log, new RegExp(`Cover sheet ${sheetA} \\(page 1\\) has no pages after it; no batch made for it\\.`));
  await station.tick(t, CY);
  fs.rmSync(dir, { recursive: true, force: true });
});
