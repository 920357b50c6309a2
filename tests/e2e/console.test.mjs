// The super-administrator console on the real window: two terminals against one
// corvane-cloud, binding, health, unbinding, warehouses, companies and the full push.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import {
  callHook,
  freePort,
  logInToShell,
  ROOT,
  startCloud,
  tempDir,
  waitFor,
  waitReady,
  withTerminal,
} from "./harness.mjs";
import { browserLogEntry, startFakeXero } from "./fakes/xero.mjs";

// Under Xvfb without GL, WebKit's compositor never ticks its frame clock, so
// transitions stall and screenshots show stale frames; software painting does not.
process.env.WEBKIT_DISABLE_COMPOSITING_MODE = "1";

const XERO_CLIENT_ID = "0123456789ABCDEF0123456789ABCDEF";
const XERO_BROWSER = path.join(ROOT, "tests/e2e/fakes/xero-browser.mjs");
const sha256 = (s) => crypto.createHash("sha256").update(s).digest("hex");

const CARD_TITLES = [
  "Terminal Identity",
  "Terminal Assignment (Warehouse)",
  "Terminal Health Monitor",
  "Failed Cloud Writes",
  "🔄 OTA Update Broadcast",
  "🤖 OpenAI API Configuration",
  "✨ Google Gemini API Configuration",
  "Warehouse Management",
  "Company Management",
  "Cloud Data Migration",
];

/** Answers the last alert before a reload and waits for the new page's start-up to finish. */
async function answerAndAwaitReload(t) {
  await t.exec("window.__beforeReload = true; return true;");
  const message = await waitFor(() => t.dialogMessage(), { message: "a dialog" });
  await t.click(await t.find("#app-dialog-ok"));
  await waitFor(
    async () => (await t.exec("return !window.__beforeReload && document.body.dataset.ready === 'true'")) === true,
    {
      timeout: 30000,
      message: "the reloaded page to finish start-up",
    },
  );
  return message;
}

async function fill(t, css, text) {
  const e = await t.find(css);
  await t.clear(e);
  if (text) await t.type(e, text);
}

async function choose(t, selectCss, value) {
  await t.click(await t.find(`${selectCss} option[value="${value}"]`));
  assert.equal(await t.exec("return document.querySelector(arguments[0]).value", selectCss), value);
}

/** Logs in and opens the console; waits until its load has drawn the company rows. */
async function openConsole(t) {
  await logInToShell(t);
  await t.click(await t.find("#nav-super"));
  await waitFor(() => t.visible("#companies-table-body tr"), { message: "the console's company rows" });
}

async function alertAfter(t, css) {
  await t.click(await t.find(css));
  return t.answerDialog();
}

/** A control (button or link) with this text in the row of a table body whose data attribute holds `id`. */
async function rowControl(t, bodyId, attr, id, label) {
  const ref = await t.exec(
    `const row = document.querySelector('#${bodyId} tr[data-${attr}="' + arguments[0] + '"]'); if (!row) return null;
     const c = Array.from(row.querySelectorAll('button, a')).find((x) => x.textContent === arguments[1]); if (!c) return null;
     c.id = c.id || 'c-' + Math.random().toString(36).slice(2); return c.id;`,
    id,
    label,
  );
  assert.ok(ref, `${label} in the row of ${id}`);
  return t.find(`#${ref}`);
}

async function rowTexts(t, bodyId) {
  return t.exec(
    `return Array.from(document.querySelectorAll('#${bodyId} tr')).map((tr) => Array.from(tr.cells).map((td) => td.textContent.trim()));`,
  );
}

async function companyRowText(t, id) {
  return t.exec(
    "const r = document.querySelector('#companies-table-body tr[data-company-id=\"' + arguments[0] + '\"]'); return r ? Array.from(r.cells).map((td) => td.textContent.trim()) : null;",
    id,
  );
}

async function healthRows(t) {
  return t.exec(
    "return Array.from(document.querySelectorAll('#terminal-health-body tr[data-terminal-id]')).map((tr) => ({ id: tr.dataset.terminalId, green: !!tr.querySelector('.health-dot-online'), cells: Array.from(tr.cells).map((td) => td.textContent.trim()) }));",
  );
}

async function setting(t, key) {
  const rows = await t.select("SELECT value FROM SystemSettings WHERE key = $1", [key]);
  return rows.length ? rows[0].value : undefined;
}

/** UTC "YYYY-MM-DD HH:MM:SS", minutes before now, as the endpoint stores heartbeats. */
const utcMinutesAgo = (m) => new Date(Date.now() - m * 60000).toISOString().slice(0, 19).replace("T", " ");

async function addWarehouse(t, id, name, location) {
  await fill(t, "#new-warehouse-id", id);
  await fill(t, "#new-warehouse-name", name);
  await fill(t, "#new-warehouse-location", location);
  assert.equal(await alertAfter(t, "#add-warehouse-btn"), "Warehouse added successfully.");
}

test("bind two terminals through the cloud, watch their health, refuse and then perform an unbind", async () => {
  const cloud = await startCloud();
  const home1 = tempDir();
  const home2 = tempDir();
  try {
    // ---- terminal 1: warehouses, a tenant, its name and its binding, then the full push
    await withTerminal({ home: home1, settings: cloud.settings }, async (t) => {
      await waitReady(t);
      await openConsole(t);
      assert.equal(
        await t.textOf("#screen-super .screen-subtitle"),
        "Manage global multi-tenant installation settings.",
      );
      assert.deepEqual(
        await t.exec(
          "return Array.from(document.querySelectorAll('#super-body > .card > .card-title, #super-body > .card > .console-card-head > .card-title')).map((h) => h.textContent);",
        ),
        CARD_TITLES,
      );
      // Unbound: the bind button, an enabled list with the first warehouse chosen, no unbind.
      assert.equal(await t.visible("#bind-terminal-btn"), true);
      assert.equal(await t.visible("#unbind-terminal-btn"), false);
      assert.equal(await t.exec("return document.getElementById('terminal-warehouse-select').disabled"), false);

      assert.equal(await alertAfter(t, "#add-warehouse-btn"), "Warehouse ID and Name are required.");
      await addWarehouse(t, "WH-1", "Main Warehouse", "Durban");
      await addWarehouse(t, "WH-10", "Overflow Store", "Pinetown");
      await fill(t, "#new-warehouse-id", "WH-1");
      await fill(t, "#new-warehouse-name", "Another Name");
      assert.equal(
        await alertAfter(t, "#add-warehouse-btn"),
        "Error adding warehouse. ID or Name might already exist.",
      );
      // Sorted by name, with the schema pass's default warehouse pulled from the endpoint.
      assert.deepEqual(
        (await rowTexts(t, "warehouses-table-body")).map((r) => r.slice(0, 3)),
        [
          ["default-warehouse", "Default Warehouse", "System Default"],
          ["WH-1", "Main Warehouse", "Durban"],
          ["WH-10", "Overflow Store", "Pinetown"],
        ],
      );
      assert.equal(
        await t.exec("return document.getElementById('terminal-warehouse-select').value"),
        "default-warehouse",
      );

      await fill(t, "#new-company-id", "TENANT-100");
      await fill(t, "#new-company-name", "Acme Traders");
      assert.equal(await alertAfter(t, "#add-company-btn"), "Tenant ID, Name, and Warehouse assignment are required.");
      await choose(t, "#new-company-warehouse", "WH-1");
      assert.equal(await alertAfter(t, "#add-company-btn"), "Tenant added successfully.");
      assert.deepEqual(await companyRowText(t, "TENANT-100"), [
        "TENANT-100",
        "Acme Traders",
        "Main Warehouse",
        "InclusiveToggle",
        "Not ConnectedConnect Xero",
        "EditDelete",
      ]);
      assert.equal(
        await t.exec(
          "return document.getElementById('new-company-id').value + document.getElementById('new-company-warehouse').value",
        ),
        "",
      );

      // The terminal's name, then the binding.
      await fill(t, "#terminal-name-input", "   ");
      assert.equal(await alertAfter(t, "#save-terminal-name-btn"), "Please enter a valid name.");
      await fill(t, "#terminal-name-input", "  Packing Station 1 ");
      assert.equal(await alertAfter(t, "#save-terminal-name-btn"), "Terminal Name saved successfully!");
      assert.equal(await setting(t, "terminal_name"), "Packing Station 1");

      await choose(t, "#terminal-warehouse-select", "WH-1");
      await t.click(await t.find("#bind-terminal-btn"));
      assert.equal(
        await answerAndAwaitReload(t),
        "Terminal successfully bound to warehouse: WH-1.\n\nSynced 0 users and 0 settings successfully! The app will now reload.",
      );
      assert.equal(await t.visible("#login-screen"), true);
      assert.equal(await setting(t, "terminal_warehouse_id"), "WH-1");

      await openConsole(t);
      assert.equal(await t.exec("return document.getElementById('terminal-name-input').value"), "Packing Station 1");
      assert.equal(await t.visible("#bind-terminal-btn"), false);
      assert.equal(await t.visible("#unbind-terminal-btn"), true);
      assert.deepEqual(
        await t.exec("const s = document.getElementById('terminal-warehouse-select'); return [s.disabled, s.value];"),
        [true, "WH-1"],
      );

      // The bound warehouse cannot go; its tenant's tax toggles there and back.
      await t.click(await rowControl(t, "warehouses-table-body", "warehouse-id", "WH-1", "Delete"));
      assert.equal(
        await t.answerDialog(),
        "You cannot delete the warehouse currently bound to this terminal. Unbind it first.",
      );
      assert.equal((await t.select("SELECT count(*) AS n FROM Warehouses WHERE id = 'WH-1'"))[0].n, 1);
      for (const expected of ["Exclusive", "Inclusive"]) {
        await t.click(await rowControl(t, "companies-table-body", "company-id", "TENANT-100", "Toggle"));
        await waitFor(async () => (await companyRowText(t, "TENANT-100"))?.[3] === expected + "Toggle", {
          message: `the tax badge to read ${expected}`,
        });
        assert.equal(
          (await t.select("SELECT tax_setting FROM Companies WHERE id = 'TENANT-100'"))[0].tax_setting,
          expected,
        );
        assert.equal(
          (await cloud.query("SELECT tax_setting FROM Companies WHERE id = 'TENANT-100'"))[0].tax_setting,
          expected,
        );
      }

      // An AI key and a warehouse user, then everything goes up in the full push.
      await fill(t, "#gemini-api-key", "AIzaSyD-console-test-key-0001");
      assert.equal(await alertAfter(t, "#save-gemini-key-btn"), "Gemini API Key saved successfully.");
      await fill(t, "#openai-api-key", " sk-proj-console-test-key-0002 ");
      assert.equal(await alertAfter(t, "#save-openai-key-btn"), "OpenAI API Key saved successfully.");
      // Stored sealed under the installation's cloud key, never as typed.
      const openai = await setting(t, "openai_api_key");
      assert.match(openai, /^CVXS1C:/);
      assert.ok(!openai.includes("sk-proj-console-test-key-0002"));
      assert.deepEqual(await t.invoke("reveal_setting", { key: "openai_api_key", value: openai }), {
        ok: true,
        value: "sk-proj-console-test-key-0002",
      });
      await t.execute(
        "INSERT INTO Users (id, company_id, username, name, role, pin, permissions) VALUES ('u-500', 'TENANT-100', 'thandi', 'Thandi', 'PICKER', $1, 'inbound')",
        [sha256("135790")],
      );
      await t.click(await t.find("#full-sync-btn"));
      await waitFor(
        async () =>
          (await t.textOf("#full-sync-progress")) === "Sync Complete! Online Database is now fully populated.",
        { timeout: 30000, message: "the push to complete" },
      );
      assert.equal(await t.exec("return document.getElementById('full-sync-btn').disabled"), false);
      assert.equal(
        await t.exec("return getComputedStyle(document.getElementById('full-sync-progress')).color"),
        "rgb(16, 185, 129)",
      );
      await t.setWindowSize(800, 600);
      await t.exec("document.querySelector('.console-migration').scrollIntoView(); return true;");
      await t.screenshot("console-800x600-push", { timeout: 20000 });
      await callHook(t, "cloudPing");
    });

    // Another warehouse's settings at the endpoint, whose id begins with the same characters.
    await cloud.exec(
      "REPLACE INTO SystemSettings (`key`, `value`) VALUES ('WH-10_smtp_server', 'mail.ten.example'), ('WH-10_gemini_api_key', 'not-for-wh-1')",
    );
    const wh1Settings = (await cloud.query("SELECT `key`, `value` FROM SystemSettings"))
      .filter((r) => r.key.startsWith("WH-1_"))
      .map((r) => ({ key: r.key.slice(5), value: r.value }));
    assert.ok(wh1Settings.length >= 4, JSON.stringify(wh1Settings));
    assert.deepEqual(
      wh1Settings.filter((s) => s.key === "terminal_name"),
      [{ key: "terminal_name", value: "Packing Station 1" }],
    );
    // A copy of the endpoint's database does not give the AI keys away.
    const sealedGemini = wh1Settings.find((s) => s.key === "gemini_api_key")?.value;
    assert.match(sealedGemini, /^CVXS1C:/);
    const everything = JSON.stringify(await cloud.query("SELECT `key`, `value` FROM SystemSettings"));
    for (const plain of ["AIzaSyD-console-test-key-0001", "sk-proj-console-test-key-0002"]) {
      assert.ok(!everything.includes(plain), plain);
    }
    // A heartbeat four minutes old counts as live, one six minutes old does not.
    await cloud.exec(
      "REPLACE INTO TerminalHealth (id, warehouse_id, version, last_seen) VALUES (?, ?, ?, ?), (?, ?, ?, ?)",
      ["Quiet Desk", "WH-10", "1.1.90", utcMinutesAgo(4), "Stale Desk", "WH-77", "1.1.80", utcMinutesAgo(6)],
    );

    // ---- terminal 2: binds to WH-1 and receives its users and settings, not WH-10's
    await withTerminal({ home: home2, settings: cloud.settings }, async (t) => {
      await waitReady(t);
      await openConsole(t);
      await choose(t, "#terminal-warehouse-select", "WH-1");
      await t.click(await t.find("#bind-terminal-btn"));
      await waitFor(
        async () => (await t.textOf("#bind-terminal-btn")) === "Binding & Syncing..." || (await t.dialogMessage()),
        {
          message: "the bind to start",
        },
      );
      assert.equal(
        await answerAndAwaitReload(t),
        `Terminal successfully bound to warehouse: WH-1.\n\nSynced 1 users and ${wh1Settings.length} settings successfully! The app will now reload.`,
      );
      for (const s of wh1Settings) assert.equal(await setting(t, s.key), s.value, s.key);
      assert.equal(await setting(t, "smtp_server"), undefined);
      assert.equal(await setting(t, "gemini_api_key"), sealedGemini);
      const [thandi] = await t.select("SELECT username, company_id, scan_format FROM Users WHERE id = 'u-500'");
      assert.deepEqual(thandi, { username: "thandi", company_id: "TENANT-100", scan_format: "combined" });

      // The pulled name is terminal 1's; this desk takes its own and reports under it.
      await openConsole(t);
      assert.equal(await t.exec("return document.getElementById('terminal-name-input').value"), "Packing Station 1");
      assert.equal(await t.exec("return document.getElementById('gemini-api-key').type"), "password");
      // This terminal shares the installation's cloud key and reads what terminal 1 sealed.
      await waitFor(
        async () =>
          (await t.exec("return document.getElementById('gemini-api-key').value")) === "AIzaSyD-console-test-key-0001",
        { message: "the pulled Gemini key in its field" },
      );
      await fill(t, "#terminal-name-input", "Dispatch Desk 2");
      assert.equal(await alertAfter(t, "#save-terminal-name-btn"), "Terminal Name saved successfully!");
      await callHook(t, "cloudPing");
      await t.click(await t.find("#refresh-health-btn"));
      await waitFor(async () => (await healthRows(t)).some((r) => r.id === "Dispatch Desk 2"), {
        message: "the renamed desk",
      });
      const health = await healthRows(t);
      const byId = Object.fromEntries(health.map((r) => [r.id, r]));
      assert.deepEqual(Object.keys(byId).sort(), [
        "Dispatch Desk 2",
        "Packing Station 1",
        "Quiet Desk",
        "Stale Desk",
        "unbound-terminal",
      ]);
      for (const id of ["Dispatch Desk 2", "Packing Station 1", "unbound-terminal", "Quiet Desk"])
        assert.equal(byId[id].green, true, id);
      assert.equal(byId["Stale Desk"].green, false);
      // Under its name, the endpoint the terminal reported from.
      assert.deepEqual(byId["Dispatch Desk 2"].cells.slice(0, 3), [
        `Dispatch Desk 2via 127.0.0.1:${cloud.port}`,
        "Main Warehouse",
        "1.1.99",
      ]);
      assert.equal(
        await t.exec(
          "return document.querySelector('#terminal-health-body tr[data-terminal-id=\"Dispatch Desk 2\"] .health-endpoint').title",
        ),
        cloud.url,
      );
      assert.deepEqual(byId["unbound-terminal"].cells.slice(1, 2), ["none"]);
      assert.deepEqual(byId["Stale Desk"].cells.slice(1, 2), ["WH-77"], "no warehouse name: its id");
      assert.equal(health[0].id, "Dispatch Desk 2", "newest first");

      for (const [w, h, name] of [
        [800, 600, "console-800x600"],
        [1280, 800, "console-1280x800"],
      ]) {
        await t.setWindowSize(w, h);
        await t.exec("document.querySelector('.content').scrollTop = 0; return true;");
        await t.screenshot(name, { timeout: 20000 });
        await t.exec("document.querySelector('.console-health').scrollIntoView(); return true;");
        await t.screenshot(name + "-health", { timeout: 20000 });
        await t.exec("document.querySelector('.console-companies').scrollIntoView(); return true;");
        await t.screenshot(name + "-companies", { timeout: 20000 });
        assert.equal(
          await t.exec("const c = document.querySelector('.content'); return c.scrollWidth <= c.clientWidth;"),
          true,
          `no sideways scrolling at ${w}x${h}`,
        );
      }

      // Local work that the unbind must clear.
      await t.execute(
        "INSERT INTO MasterOrders (id, company_id, reference_number, supplier_name, status, total_value_zar) VALUES ('PO-1', 'TENANT-100', 'REF-1', 'Supplier', 'PENDING', 10)",
      );
      await t.execute(
        "INSERT INTO OrderItems (id, master_order_id, sku, description, quantity_expected) VALUES ('item-1', 'PO-1', 'SKU', 'Thing', 1)",
      );
      await t.execute("INSERT INTO Locations (id, description) VALUES ('BIN-Z9', 'Extra')");
      const cloudBefore = {
        users: await cloud.query("SELECT id FROM Users ORDER BY id"),
        locations: await cloud.query("SELECT id FROM Locations ORDER BY id"),
      };

      // The phrase in lower case cancels; nothing is deleted.
      await t.click(await t.find("#unbind-terminal-btn"));
      assert.match(
        await t.answerDialog(),
        /^CRITICAL WARNING: Unbinding the terminal will permanently DELETE all current local data/,
      );
      assert.equal(
        await t.answerDialog({ text: "delete all data" }),
        "To confirm data deletion, type 'DELETE ALL DATA':",
      );
      assert.equal(await t.answerDialog(), "Unbinding cancelled. Confirmation text did not match.");
      assert.equal(await setting(t, "terminal_warehouse_id"), "WH-1");
      assert.equal((await t.select("SELECT count(*) AS n FROM MasterOrders"))[0].n, 1);

      // Cancelling the warning stops at once.
      await t.click(await t.find("#unbind-terminal-btn"));
      await t.answerDialog({ accept: false });
      assert.equal(await t.dialogMessage(), null);

      await t.click(await t.find("#unbind-terminal-btn"));
      await t.answerDialog();
      await t.answerDialog({ text: "DELETE ALL DATA" });
      assert.equal(
        await answerAndAwaitReload(t),
        "Terminal successfully unbound and all local data cleared. The app will now reload.",
      );
      assert.equal(await setting(t, "terminal_warehouse_id"), undefined);
      assert.deepEqual(
        (await t.select("SELECT username FROM Users")).map((r) => r.username),
        ["superadmin"],
      );
      assert.deepEqual(
        (await t.select("SELECT id FROM Locations ORDER BY id")).map((r) => r.id),
        ["BIN-A1", "BIN-B2", "BIN-C3", "FLOOR-ZONE-1"],
      );
      for (const table of ["MasterOrders", "OrderItems", "AuditLogs"]) {
        assert.equal((await t.select(`SELECT count(*) AS n FROM ${table}`))[0].n, 0, table);
      }
      // Kept: warehouses, companies and the other settings.
      assert.equal((await t.select("SELECT count(*) AS n FROM Companies WHERE id = 'TENANT-100'"))[0].n, 1);
      assert.equal(await setting(t, "terminal_name"), "Dispatch Desk 2");
      assert.deepEqual(
        {
          users: await cloud.query("SELECT id FROM Users ORDER BY id"),
          locations: await cloud.query("SELECT id FROM Locations ORDER BY id"),
        },
        cloudBefore,
        "the cloud is unchanged",
      );
    });
  } finally {
    await cloud.stop();
  }
});

test("warehouse and tenant edits and deletes; Connect Xero reports a start that fails", async () => {
  const cloud = await startCloud();
  try {
    // An opener that cannot be started: the sign-in never begins.
    const settings = { ...cloud.settings, "opener.command": "/nonexistent/corvane-opener" };
    await withTerminal({ settings }, async (t) => {
      await waitReady(t);
      await openConsole(t);
      await addWarehouse(t, "WH-5", "Cape Depot", "Cape Town");
      await fill(t, "#new-company-id", "TENANT-7");
      await fill(t, "#new-company-name", "Seven Seas");
      await choose(t, "#new-company-warehouse", "WH-5");
      await choose(t, "#new-company-tax", "Exclusive");
      assert.equal(await alertAfter(t, "#add-company-btn"), "Tenant added successfully.");
      assert.equal((await companyRowText(t, "TENANT-7"))[3], "ExclusiveToggle");
      assert.equal(
        await t.exec(
          "return getComputedStyle(document.querySelector('tr[data-company-id=\"TENANT-7\"] .badge')).backgroundColor",
        ),
        "rgb(147, 51, 234)",
      );

      // Edit: both answers trimmed; cancelling the second question changes nothing.
      await t.click(await rowControl(t, "warehouses-table-body", "warehouse-id", "WH-5", "Edit"));
      assert.equal(await t.answerDialog({ text: "Ignored" }), "Update Warehouse Name for WH-5:");
      assert.equal(await t.answerDialog({ accept: false }), "Update Location for WH-5:");
      assert.equal((await t.select("SELECT name FROM Warehouses WHERE id = 'WH-5'"))[0].name, "Cape Depot");
      await t.click(await rowControl(t, "warehouses-table-body", "warehouse-id", "WH-5", "Edit"));
      await t.answerDialog({ text: "  Cape Main Depot " });
      await t.answerDialog({ text: " Epping " });
      await waitFor(async () => (await rowTexts(t, "warehouses-table-body")).some((r) => r[1] === "Cape Main Depot"), {
        message: "the renamed warehouse",
      });
      await waitFor(
        async () => {
          const [w] = await cloud.query("SELECT name, location FROM Warehouses WHERE id = 'WH-5'");
          return w?.name === "Cape Main Depot" && w.location === "Epping";
        },
        { message: "the renamed warehouse at the endpoint" },
      );
      // The tenant rows are drawn after the warehouse rows, once every Xero status has been asked.
      await waitFor(async () => (await companyRowText(t, "TENANT-7"))?.[2] === "Cape Main Depot", {
        message: "the tenant row to name the renamed warehouse",
      });

      await t.click(await rowControl(t, "companies-table-body", "company-id", "TENANT-7", "Edit"));
      assert.equal(await t.answerDialog({ text: "Seven Seas Ltd" }), "Update Tenant Name for TENANT-7:");
      assert.equal(await t.answerDialog({ text: " Ships & <b>boats</b> " }), "Update Details for TENANT-7:");
      await waitFor(async () => (await companyRowText(t, "TENANT-7"))?.[1] === "Seven Seas Ltd", {
        message: "the renamed tenant",
      });
      assert.equal((await companyRowText(t, "TENANT-7"))[5], "Ships & <b>boats</b>EditDelete", "details shown as text");

      // Connect Xero: the start fails in this build, so the button comes back.
      const connect = await rowControl(t, "companies-table-body", "company-id", "TENANT-7", "Connect Xero");
      await t.click(connect);
      assert.match(await t.answerDialog(), /^Failed to start Xero auth: Failed to open browser: .+/);
      assert.deepEqual(
        await t.exec(
          "const b = document.querySelector('tr[data-company-id=\"TENANT-7\"] .console-xero button'); return [b.textContent, b.disabled];",
        ),
        ["Connect Xero", false],
      );

      // The backend's two outcome events, delivered through the host's event entry point.
      await t.exec("window.__SHELL_EMIT__('xero-auth-error', 'Token exchange failed: invalid_grant'); return true;");
      assert.equal(await t.answerDialog(), "Xero Authentication Error:\n\nToken exchange failed: invalid_grant");
      await t.exec(
        "document.querySelector('#companies-table-body tr').dataset.stale = '1'; window.__SHELL_EMIT__('xero-auth-success', null); return true;",
      );
      assert.equal(await t.answerDialog(), "Successfully connected company to Xero!");
      assert.equal(
        await t.exec("return document.querySelector('#companies-table-body tr').dataset.stale"),
        null,
        "the console was redrawn first",
      );

      // Deleting another warehouse leaves its tenant unassigned.
      await t.click(await rowControl(t, "warehouses-table-body", "warehouse-id", "WH-5", "Delete"));
      assert.equal(
        await t.answerDialog({ accept: false }),
        "Are you sure you want to permanently delete Warehouse: Cape Main Depot?",
      );
      assert.equal((await t.select("SELECT count(*) AS n FROM Warehouses WHERE id = 'WH-5'"))[0].n, 1);
      await t.click(await rowControl(t, "warehouses-table-body", "warehouse-id", "WH-5", "Delete"));
      await t.answerDialog();
      await waitFor(async () => (await companyRowText(t, "TENANT-7"))?.[2] === "Unassigned", { message: "Unassigned" });
      await waitFor(
        async () => (await cloud.query("SELECT count(*) AS n FROM Warehouses WHERE id = 'WH-5'"))[0].n === 0,
        {
          message: "WH-5 gone at the endpoint",
        },
      );

      await t.click(await rowControl(t, "companies-table-body", "company-id", "TENANT-7", "Delete"));
      assert.equal(await t.answerDialog(), "Are you sure you want to permanently delete Tenant: Seven Seas Ltd?");
      await waitFor(async () => (await companyRowText(t, "TENANT-7")) === null, { message: "the tenant to go" });
      await waitFor(
        async () => (await cloud.query("SELECT count(*) AS n FROM Companies WHERE id = 'TENANT-7'"))[0].n === 0,
        {
          message: "TENANT-7 gone at the endpoint",
        },
      );

      // The update broadcast stores its three values trimmed.
      await fill(t, "#ota-version", " 1.1.78 ");
      await fill(t, "#ota-url", "https://updates.example/corvane.zip");
      // Enter in the signature field starts a new line.
      await fill(t, "#ota-sig", "line one\uE007line two");
      assert.equal(
        await alertAfter(t, "#ota-broadcast-btn"),
        "OTA Update Broadcast saved! It will automatically sync to all terminals.",
      );
      assert.deepEqual(await t.select("SELECT key, value FROM SystemSettings WHERE key LIKE 'update%' ORDER BY key"), [
        { key: "update_sig", value: "line one\nline two" },
        { key: "update_url", value: "https://updates.example/corvane.zip" },
        { key: "update_version", value: "1.1.78" },
      ]);
    });
  } finally {
    await cloud.stop();
  }
});

test("with the endpoint unreachable the console falls back to local data and a bind still binds", async () => {
  const port = await freePort();
  await withTerminal(
    { settings: { "cloud.url": `http://127.0.0.1:${port}/api.php`, "cloud.api_key": "k" } },
    async (t) => {
      await waitReady(t);
      await openConsole(t);
      await waitFor(async () => (await t.textOf("#terminal-health-body")) === "Failed to load terminal status.", {
        message: "the health failure",
      });
      assert.deepEqual(
        (await rowTexts(t, "warehouses-table-body")).map((r) => r[0]),
        ["default-warehouse"],
      );
      // A first start assigns the default company its warehouse only at the next start.
      assert.deepEqual(await companyRowText(t, "comp-default"), [
        "comp-default",
        "Default Company",
        "Unassigned",
        "InclusiveToggle",
        "Not ConnectedConnect Xero",
        "Initial Setup CompanyEditDelete",
      ]);
      // A failed push turns the line red and gives the button back.
      await t.click(await t.find("#full-sync-btn"));
      await waitFor(async () => /^Sync Failed: /.test((await t.textOf("#full-sync-progress")) ?? ""), {
        message: "the push to fail",
      });
      assert.equal(
        await t.exec("return getComputedStyle(document.getElementById('full-sync-progress')).color"),
        "rgb(239, 68, 68)",
      );
      await t.exec("document.querySelector('.console-migration').scrollIntoView(); return true;");
      await t.screenshot("console-push-failed", { timeout: 20000 });
      assert.equal(await t.exec("return document.getElementById('full-sync-btn').disabled"), false);

      await t.click(await t.find("#bind-terminal-btn"));
      assert.equal(
        await answerAndAwaitReload(t),
        "Terminal successfully bound to warehouse: default-warehouse.\n\nSynced 0 users and 0 settings successfully! The app will now reload.",
      );
      assert.equal(await setting(t, "terminal_warehouse_id"), "default-warehouse");
    },
  );
});

test("Connect Xero against the fake Xero turns the row Connected; a refused code is reported", async () => {
  const xero = await startFakeXero({ clientId: XERO_CLIENT_ID });
  const browserLog = path.join(tempDir("corvane-xero-browser-"), "browser.log");
  process.env.XERO_BROWSER_LOG = browserLog;
  const errorFile = path.join(process.cwd(), "xero_error.txt");
  try {
    await withTerminal(
      {
        settings: {
          "xero.client_id": XERO_CLIENT_ID,
          "xero.login_url": xero.url,
          "xero.identity_url": xero.url,
          "xero.api_url": xero.url,
          "opener.command": `node ${XERO_BROWSER}`,
        },
      },
      async (t) => {
        await waitReady(t);
        await openConsole(t);
        assert.equal((await companyRowText(t, "comp-default"))[4], "Not ConnectedConnect Xero");

        await t.click(await rowControl(t, "companies-table-body", "company-id", "comp-default", "Connect Xero"));
        assert.equal(await t.answerDialog(), "Successfully connected company to Xero!");
        assert.equal((await companyRowText(t, "comp-default"))[4], "ConnectedReconnect Xero");
        assert.equal(
          await t.exec(
            "return getComputedStyle(document.querySelector('tr[data-company-id=\"comp-default\"] .xero-status')).color",
          ),
          "rgb(5, 150, 105)",
        );
        const seen = await browserLogEntry(browserLog, 1);
        assert.equal(seen.page, "Authentication complete! You can close this tab and return to the app.");

        // Reconnecting with a code the identity service refuses: the error alert, and the row as it was.
        xero.config.rejectCodes = true;
        await t.click(await rowControl(t, "companies-table-body", "company-id", "comp-default", "Reconnect Xero"));
        assert.equal(
          await t.answerDialog(),
          'Xero Authentication Error:\n\nToken exchange failed: {"error":"invalid_grant"}',
        );
        assert.deepEqual(
          await t.exec(
            "const b = document.querySelector('tr[data-company-id=\"comp-default\"] .console-xero button'); return [b.textContent, b.disabled];",
          ),
          ["Opening...", true],
          "only a redraw gives the button back",
        );
        await t.click(await t.find("#nav-super"));
        await waitFor(async () => (await companyRowText(t, "comp-default"))?.[4] === "ConnectedReconnect Xero", {
          message: "the redrawn row",
        });
      },
    );
  } finally {
    await xero.close();
    delete process.env.XERO_BROWSER_LOG;
    fs.rmSync(path.dirname(browserLog), { recursive: true, force: true });
    fs.rmSync(errorFile, { force: true });
  }
});
