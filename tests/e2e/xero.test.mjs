// Connecting a company to Xero through the real window, against the fake
// Xero: the page asks for the sign-in, a stand-in browser follows the login
// and calls the terminal's loopback callback, and the outcome reaches the
// page's listeners as "xero-auth-success" or "xero-auth-error". Then a draft
// bill goes out with the new connection.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { ROOT, Terminal, tempDir, waitFor } from "./harness.mjs";
import { browserLogEntry, startFakeXero } from "./fakes/xero.mjs";

const CLIENT_ID = "0123456789ABCDEF0123456789ABCDEF";
const BROWSER = path.join(ROOT, "tests/e2e/fakes/xero-browser.mjs");

let xero;
let t;
const browserLog = path.join(tempDir("corvane-xero-browser-"), "browser.log");

before(async () => {
  xero = await startFakeXero({ clientId: CLIENT_ID });
  // The stand-in browser inherits the terminal's environment, which starts from this one.
  process.env.XERO_BROWSER_LOG = browserLog;
  t = await Terminal.open({
    settings: {
      "xero.client_id": CLIENT_ID,
      "xero.login_url": xero.url,
      "xero.identity_url": xero.url,
      "xero.api_url": xero.url,
      "opener.command": `node ${BROWSER}`,
    },
  });
  // Listeners on the page, registered as the console registers its own.
  await t.exec(`
    window.__xeroEvents = [];
    for (const name of ["xero-auth-success", "xero-auth-error"]) {
      window.__SHELL__.listen(name, (e) => window.__xeroEvents.push({ event: e.event, payload: e.payload }));
    }`);
});

after(async () => {
  await t?.close();
  await xero?.close();
  delete process.env.XERO_BROWSER_LOG;
  fs.rmSync(path.dirname(browserLog), { recursive: true, force: true });
});

const pageEvents = () => t.exec("return window.__xeroEvents");

test("connecting a company ends in xero-auth-success on the page and a token file", async () => {
  assert.deepEqual(await t.invoke("check_xero_auth_status", { companyId: "co-north" }), {
    ok: true,
    value: { connected: false },
  });
  const started = await t.invoke("start_xero_auth", { companyId: "co-north" });
  assert.deepEqual(started, { ok: true, value: null });

  const events = await waitFor(async () => ((await pageEvents()).length ? pageEvents() : null), {
    timeout: 20000,
    message: "a Xero event on the page",
  });
  assert.deepEqual(events, [{ event: "xero-auth-success", payload: null }]);
  const seen = await browserLogEntry(browserLog, 1);
  assert.equal(seen.page, "Authentication complete! You can close this tab and return to the app.");

  assert.deepEqual(await t.invoke("check_xero_auth_status", { companyId: "co-north" }), {
    ok: true,
    value: { connected: true },
  });
  const file = path.join(t.env.XDG_DATA_HOME, "za.co.corvane.terminal", "xero_tokens_co-north.json");
  const disk = fs.readFileSync(file, "utf8");
  assert.ok(!disk.includes("access_token"), "the token file is protected on disk");
});

test("a push from the page uses the new connection", async () => {
  const tenants = await t.invoke("get_xero_tenants", { companyId: "co-north" });
  assert.deepEqual(tenants, {
    ok: true,
    value: [
      {
        id: xero.config.connections[0].tenantId,
        name: "Corvane Demo Company (ZA)",
      },
    ],
  });
  const pushed = await t.invoke("push_to_xero_draft_bill", {
    payload: {
      items: [{ sku: "BLT-10", desc: "Bolts M10", qty: 2, price: 4.5 }],
      supplier_name: "Acme Supplies",
      invoice_number: "INV-881",
      target_company: "co-north",
      line_amount_type: "Exclusive",
    },
  });
  assert.ok(pushed.ok, pushed.error);
  assert.match(pushed.value, /^Successfully created Draft Bill with ID: [0-9a-f-]{36}$/);
  const bill = xero.requests.filter((r) => r.path === "/api.xro/2.0/Invoices").pop();
  assert.equal(
    bill.body,
    '{"Invoices":[{"Type":"ACCPAY","Contact":{"Name":"Acme Supplies"},"InvoiceNumber":"INV-881","Reference":null,' +
      '"Date":null,"Status":"DRAFT","LineAmountTypes":"Exclusive","LineItems":[{"Description":"Bolts M10",' +
      '"Quantity":2.0,"UnitAmount":4.5,"AccountCode":"400"}]}]}',
  );

  const bad = await t.invoke("push_to_xero_draft_bill", {
    payload: { items: [{ sku: "A", desc: "d", qty: 1 }] },
  });
  assert.deepEqual(bad, {
    ok: false,
    error: "invalid args `payload` for command `push_to_xero_draft_bill`: missing field `price` at `items[0]`",
  });
});

test("a refused code reaches the page as xero-auth-error with the text in xero_error.txt", async () => {
  xero.config.rejectCodes = true;
  const errorFile = path.join(process.cwd(), "xero_error.txt");
  try {
    await t.exec("window.__xeroEvents.length = 0");
    assert.deepEqual(await t.invoke("start_xero_auth", { companyId: "co-south" }), { ok: true, value: null });
    const events = await waitFor(async () => ((await pageEvents()).length ? pageEvents() : null), {
      timeout: 20000,
      message: "a Xero event on the page",
    });
    const text = 'Token exchange failed: {"error":"invalid_grant"}';
    assert.deepEqual(events, [{ event: "xero-auth-error", payload: text }]);
    // The terminal runs in this journey's working directory.
    assert.equal(fs.readFileSync(errorFile, "utf8"), text);
    assert.deepEqual(await t.invoke("check_xero_auth_status", { companyId: "co-south" }), {
      ok: true,
      value: { connected: false },
    });
  } finally {
    xero.config.rejectCodes = false;
    fs.rmSync(errorFile, { force: true });
  }
});
