// Two scanner stations of one company, sharing one endpoint, read the same
// supplier invoice at the same moment: the claim at the endpoint lets exactly
// one of them bill it in Xero; the other skips it with the duplicate guard's
// warning, buzz and audit entry, though its own records knew nothing of it.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { SAMPLE_INVOICE, replies, startAiFakes } from "./fakes/ai.mjs";
import { startFakeXero } from "./fakes/xero.mjs";
import { APP_ID, Terminal, fakeScanEngine, startCloud, tempDir, waitFor, waitReady } from "./harness.mjs";
import {
  addAutoPushTemplate,
  chooseScanner,
  duplicateWarnings,
  drawPage,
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
const INVOICE = "INV-5120";
const DEE = "Dee Naidoo (dee@corvane.test)";
const TOKENS = { access_token: "xat.south-" + Date.now(), refresh_token: "xrt.south" };

let ai;
let xero;
let cloud;
let smtp;
const stations = [];

/** One scanner station with its own home, stand-in scanner and the company's Xero connection. */
async function openStation(name) {
  const home = tempDir(`corvane-claims-${name}-`);
  const engine = fakeScanEngine(home, { devices: 1 });
  const page = path.join(home, "invoice.png");
  drawPage(page, [
    "Karoo Packaging Supplies (Pty) Ltd",
    "TAX INVOICE",
    `Invoice Number: ${INVOICE}`,
    "Order No: PO90017",
    "Total Due: R 880.00",
  ]);
  engine.loadPages("feeder", [page]);
  const data = path.join(home, "data", APP_ID);
  fs.mkdirSync(data, { recursive: true });
  fs.writeFileSync(path.join(data, "xero_tokens_comp-south.json"), JSON.stringify(TOKENS));
  const t = await Terminal.open({
    home,
    settings: {
      ...ai.settings,
      ...cloud.settings,
      "xero.login_url": xero.url,
      "xero.identity_url": xero.url,
      "xero.api_url": xero.url,
    },
    env: { SANE_CONFIG_DIR: engine.sane },
  });
  stations.push(t);
  await waitReady(t);
  await t.execute("INSERT INTO Companies (id, name, tax_setting) VALUES ('comp-south', 'Karoo South', '')");
  await t.execute(
    "INSERT INTO Users (id, name, surname, role, email, scan_format, company_id) VALUES ('u-dee', 'Dee', 'Naidoo', 'PICKER', 'dee@corvane.test', 'combined', 'comp-south')",
  );
  await addAutoPushTemplate(t, TEMPLATE);
  await setSettings(t, {
    ...smtpSettings(smtp),
    gemini_api_key: ai.geminiKey,
  });
  await login(t);
  await openScanner(t);
  await chooseScanner(t);
  await watchWarnings(t);
  await watchSounds(t);
  return t;
}

before(async () => {
  smtp = await startSmtp();
  ai = await startAiFakes();
  ai.gemini.reply(
    replies.fenced({ ...SAMPLE_INVOICE, invoiceNo: INVOICE, orderNo: "PO90017", invoiceTotal: 880 }, "json"),
  );
  xero = await startFakeXero();
  xero.acceptTokens(TOKENS);
  cloud = await startCloud();
});

after(async () => {
  for (const t of stations) await t.close();
  await smtp?.child.stop();
  await ai?.stop();
  await xero?.close();
  await cloud?.stop();
});

const bills = () => xero.requests.filter((r) => r.method === "POST" && r.path === "/api.xro/2.0/Invoices");
const skipsOf = (t) =>
  t.select("SELECT company_id, entity_id, details FROM AuditLogs WHERE action = 'SKIP_DUPLICATE' ORDER BY rowid");

test("two stations read the same invoice at once: one draft bill, the other skips it as a duplicate", async () => {
  const [a, b] = [await openStation("a"), await openStation("b")];
  const held = [];
  const queued = [];
  for (const t of [a, b]) {
    await setField(t, "Subject line...", "Karoo invoice");
    await tick(t, DEE);
    // Both pages wait at the model until both stations have read them.
    held.push(await holdRequests(t, ai.gemini.url));
    queued.push(await scanAndQueue(t));
  }
  for (const h of held)
    await waitFor(async () => (await h.held()) === 1, { timeout: 60000, message: "each station's AI request" });
  await Promise.all(held.map((h) => h.release()));
  for (const [i, t] of [a, b].entries()) await waitForStatus(t, queued[i].id, "COMPLETED");

  assert.equal(bills().length, 1, "exactly one draft bill");
  assert.match(bills()[0].body, new RegExp(`"InvoiceNumber":"${INVOICE}"`));
  const outcome = [];
  for (const t of [a, b]) {
    outcome.push({
      pushed: (await t.select("SELECT count(*) AS n FROM PushedInvoices"))[0].n,
      skips: await skipsOf(t),
      warnings: await duplicateWarnings(t),
    });
  }
  const winner = outcome.findIndex((o) => o.pushed === 1);
  assert.notEqual(winner, -1, "one station recorded the push");
  const loser = 1 - winner;
  assert.equal(outcome[loser].pushed, 0);
  assert.deepEqual(outcome[winner].skips, []);
  const [claim] = await cloud.query(
    "SELECT status, claimed_at FROM InvoiceClaims WHERE company_id = 'comp-south' AND template_name = ? AND invoice_number = ?",
    [TEMPLATE, INVOICE],
  );
  assert.equal(claim.status, "pushed");
  // The loser names the claim's time as it found it: the winner's claim, or
  // its push when that came first (marking the claim pushed stamps it anew).
  assert.equal(outcome[loser].skips.length, 1, JSON.stringify(outcome[loser].skips));
  const [skip] = outcome[loser].skips;
  const named = /\(Originally pushed at (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\)$/.exec(skip.details)?.[1];
  assert.ok(named, skip.details);
  const seconds = (at) => Date.parse(at.replace(" ", "T") + "Z") / 1000;
  assert.ok(
    seconds(named) <= seconds(claim.claimed_at) && seconds(named) >= seconds(claim.claimed_at) - 60,
    `${named} is the claim's time (pushed at ${claim.claimed_at})`,
  );
  assert.deepEqual(skip, {
    company_id: "comp-south",
    entity_id: INVOICE,
    details: `Skipped duplicate draft bill: '${TEMPLATE}', Invoice '${INVOICE}' (Originally pushed at ${named})`,
  });
  assert.deepEqual(outcome[loser].warnings, [
    `[Duplicate Guard] Invoice ${INVOICE} for ${TEMPLATE} was already pushed on ${named}. Skipping push.`,
  ]);
  const loserStation = [a, b][loser];
  await waitFor(async () => (await tones(loserStation)).includes("sawtooth"), { message: "the loser's buzz" });
  assert.ok(!(await tones([a, b][winner])).includes("sawtooth"), "no buzz at the station that billed it");
  await loserStation.screenshot("claims-losing-station");
});
