// The local store's start-up pass and the cloud mirror against a real corvane-cloud.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { test } from "node:test";

import { callHook, freePort, logInToShell, startCloud, tempDir, waitFor, waitReady, withTerminal } from "./harness.mjs";

const sha256 = (s) => crypto.createHash("sha256").update(s).digest("hex");
const TABLES = [
  "AuditLogs",
  "Companies",
  "Locations",
  "MasterOrders",
  "OcrTemplates",
  "OrderItems",
  "PushedInvoices",
  "ScanQueue",
  "SystemSettings",
  "Users",
  "Warehouses",
];

async function label(t) {
  return t.textOf("#cloud-label");
}

async function counts(t) {
  const out = {};
  for (const table of TABLES) out[table] = (await t.select(`SELECT count(*) AS n FROM ${table}`))[0].n;
  return out;
}

test("first start builds the store and seeds it; the indicator turns green; a second start adds nothing", async () => {
  const cloud = await startCloud();
  const home = tempDir();
  try {
    let first;
    await withTerminal({ home, settings: cloud.settings }, async (t) => {
      await waitReady(t);
      assert.equal(await label(t), "CLOUD SYNCED");
      const tables = (await t.select("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")).map(
        (r) => r.name,
      );
      for (const name of TABLES) assert.ok(tables.includes(name), name);
      const [admin] = await t.select("SELECT * FROM Users WHERE username = 'superadmin'");
      assert.equal(admin.id, "u-super");
      // The seed stores the PIN as a salted hash and the badge as the installation's keyed hash.
      assert.deepEqual(await t.invoke("verify_pin", { stored: admin.pin, pin: "482913" }), {
        ok: true,
        value: "match",
      });
      assert.equal(admin.barcode, (await t.invoke("badge_digest", { badge: "SA-0000001" })).value);
      assert.equal(admin.role, "SUPER_ADMIN");
      assert.equal(admin.scan_format, "combined");
      assert.equal(admin.permissions, "inbound,outbound,scanner,templates,metrics,settings,super");
      assert.deepEqual(
        (await t.select("SELECT id FROM Locations ORDER BY rowid")).map((r) => r.id),
        ["BIN-A1", "BIN-B2", "BIN-C3", "FLOOR-ZONE-1"],
      );
      const [company] = await t.select("SELECT * FROM Companies");
      assert.equal(company.id, "comp-default");
      assert.equal(company.warehouse_id, null, "assigned only at the next start");
      const dup = await t.execAsync(
        "const db = await window.__SHELL__.sql.load('sqlite:warehouse.db'); return await db.execute(\"INSERT INTO Users (id, name, role, username) VALUES ('u-x', 'X', 'PICKER', 'superadmin')\");",
      );
      assert.match(dup.error, /UNIQUE constraint failed/);
      first = await counts(t);
      // The seeds were written while the indicator still read "Offline": nothing reached the cloud,
      // though the first ping that got through built its tables.
      assert.deepEqual(await cloud.query("SELECT * FROM Users"), []);
    });
    await withTerminal({ home, settings: cloud.settings }, async (t) => {
      await waitReady(t);
      assert.deepEqual(await counts(t), first);
      const [company] = await t.select("SELECT warehouse_id FROM Companies WHERE id = 'comp-default'");
      assert.equal(company.warehouse_id, "default-warehouse");
    });
  } finally {
    await cloud.stop();
  }
});

test("an unreachable endpoint shows SYNC ERROR; a write made meanwhile waits and arrives, in order, when it returns", async () => {
  const port = await freePort();
  const key = "k-" + crypto.randomUUID();
  const url = `http://127.0.0.1:${port}/api.php`;
  await withTerminal({ settings: { "cloud.url": url, "cloud.api_key": key } }, async (t) => {
    await waitReady(t);
    assert.equal(await label(t), "SYNC ERROR");
    await callHook(t, "writeThrough", "INSERT INTO Locations (id, description) VALUES ($1, $2)", [
      "BIN-EARLY",
      "while down",
    ]);
    await callHook(t, "writeThrough", "UPDATE Locations SET description = $1 WHERE id = $2", ["renamed", "BIN-EARLY"]);
    assert.equal(await label(t), "SYNC PENDING (2)");
    assert.equal(await t.exec("return document.getElementById('cloud-status').dataset.state"), "pending");
    const cloud = await startCloud({ port, key });
    try {
      await callHook(t, "cloudPing");
      await waitFor(async () => (await label(t)) === "CLOUD SYNCED", { message: "the backlog delivered" });
      await callHook(t, "writeThrough", "INSERT INTO Locations (id, description) VALUES ($1, $2)", [
        "BIN-LATE",
        "after",
      ]);
      await waitFor(async () => (await cloud.query("SELECT id FROM Locations WHERE id = 'BIN-LATE'")).length === 1, {
        message: "the later write at the endpoint",
      });
      // The UPDATE came after its INSERT, so the row carries the later text.
      assert.deepEqual(await cloud.query("SELECT id, description FROM Locations ORDER BY id"), [
        { id: "BIN-EARLY", description: "renamed" },
        { id: "BIN-LATE", description: "after" },
      ]);
      assert.equal((await t.select("SELECT count(*) AS n FROM CloudOutbox"))[0].n, 0);
      await cloud.stop();
      await callHook(t, "cloudPing");
      assert.equal(await label(t), "SYNC ERROR");
    } finally {
      await cloud.stop();
    }
  });
});

test("a bound terminal pulls templates, users and tombstones on a ping", async () => {
  const cloud = await startCloud();
  const home = tempDir();
  try {
    await withTerminal({ home, settings: cloud.settings }, async (t) => {
      await waitReady(t);
      await callHook(t, "initCloudSchema");
      await t.execute("INSERT INTO Users (id, name, role, username) VALUES ('u-gone', 'Gone', 'PICKER', 'gone')");
      await t.execute("INSERT INTO SystemSettings (key, value) VALUES ('terminal_warehouse_id', 'WH-1')");
    });
    await cloud.exec("REPLACE INTO Companies (id, warehouse_id, name) VALUES ('c-1', 'WH-1', 'Acme')");
    await cloud.exec(
      "REPLACE INTO Users (id, company_id, username, name, surname, email, role, pin, barcode, permissions) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      ["u-100", "c-1", "thandi", "Thandi", null, null, "PICKER", sha256("123456"), null, "inbound"],
    );
    await cloud.exec(
      "REPLACE INTO Users (id, company_id, username, name, role) VALUES ('u-200', 'WH-1', 'sipho', 'Sipho', 'MANAGER')",
    );
    await cloud.exec(
      "REPLACE INTO Users (id, company_id, username, name, role) VALUES ('u-300', 'elsewhere', 'other', 'O', 'PICKER')",
    );
    await cloud.exec(
      "REPLACE INTO OcrTemplates (id, company_id, name, trigger_words, fields_json, background_image) VALUES ('t-1', 'c-1', 'Acme invoice', 'ACME', '{}', NULL)",
    );
    await cloud.exec("INSERT IGNORE INTO DeletedUsers (id) VALUES ('u-gone')");

    await withTerminal({ home, settings: cloud.settings }, async (t) => {
      await waitReady(t);
      await waitFor(async () => (await t.select("SELECT id FROM Users WHERE id = 'u-200'")).length === 1, {
        message: "the user pull",
      });
      const ids = (await t.select("SELECT id FROM Users ORDER BY id")).map((r) => r.id);
      assert.deepEqual(ids, ["u-100", "u-200", "u-super"]);
      const [pulled] = await t.select("SELECT surname, barcode, scan_format FROM Users WHERE id = 'u-100'");
      assert.deepEqual(pulled, { surname: "", barcode: null, scan_format: "combined" });
      const [tpl] = await t.select("SELECT name, background_image FROM OcrTemplates WHERE id = 't-1'");
      assert.deepEqual(tpl, { name: "Acme invoice", background_image: "" });
      const health = await cloud.query("SELECT id, warehouse_id, version FROM TerminalHealth ORDER BY id");
      assert.deepEqual(health, [
        { id: "terminal-WH-1", warehouse_id: "WH-1", version: "1.1.99" },
        { id: "unbound-terminal", warehouse_id: "none", version: "1.1.99" },
      ]);
    });
  } finally {
    await cloud.stop();
  }
});

test("a full push from a terminal bound to WH-1 prefixes its settings and keeps tax settings", async () => {
  const cloud = await startCloud();
  const home = tempDir();
  try {
    await withTerminal({ home, settings: cloud.settings }, async (t) => {
      await waitReady(t);
      await t.execute(
        "INSERT INTO SystemSettings (key, value) VALUES ('terminal_warehouse_id', 'WH-1'), ('smtp_server', 'mail.example.co.za')",
      );
      await t.execute(
        "INSERT INTO Companies (id, warehouse_id, name, tax_setting) VALUES ('c-ex', 'WH-1', 'Exclusive Co', 'Exclusive')",
      );
    });
    await withTerminal({ home, settings: cloud.settings }, async (t) => {
      await waitReady(t);
      const result = await callHook(t, "fullCloudPush");
      assert.equal(result.ok, true);
      assert.deepEqual(result.lines, [
        "Syncing Users...",
        "Building cloud tables...",
        "Syncing Users...",
        "Syncing Warehouses...",
        "Syncing Companies...",
        "Syncing Locations...",
        "Syncing Settings...",
        "Sync Complete! Online Database is now fully populated.",
      ]);
      const settings = await cloud.query("SELECT `key`, `value` FROM SystemSettings ORDER BY `key`");
      assert.deepEqual(settings, [
        { key: "WH-1_smtp_server", value: "mail.example.co.za" },
        { key: "WH-1_terminal_warehouse_id", value: "WH-1" },
      ]);
      const companies = await cloud.query("SELECT id, tax_setting FROM Companies ORDER BY id");
      assert.deepEqual(companies, [
        { id: "c-ex", tax_setting: "Exclusive" },
        { id: "comp-default", tax_setting: "Inclusive" },
      ]);
      assert.equal((await cloud.query("SELECT count(*) AS n FROM Locations"))[0].n, 4);
    });
  } finally {
    await cloud.stop();
  }
});

test("a fresh endpoint gets its tables at the first ping, so the first write is mirrored", async () => {
  const cloud = await startCloud();
  try {
    await withTerminal({ settings: cloud.settings }, async (t) => {
      await waitReady(t);
      assert.equal(await label(t), "CLOUD SYNCED");
      // Both start-up heartbeats landed: the unbound one of the first ping, then the same row again.
      assert.deepEqual(await cloud.query("SELECT id, warehouse_id FROM TerminalHealth"), [
        { id: "unbound-terminal", warehouse_id: "none" },
      ]);

      await logInToShell(t);
      await t.click(await t.find("#nav-settings"));
      await t.type(await t.findByPlaceholder("Bin ID (e.g., BIN-D4)"), "BIN-D4");
      await t.type(await t.findByPlaceholder("Description (e.g., Cold Storage)"), "Cold Storage");
      await t.click(await t.find("#add-bin-btn"));
      await waitFor(async () => (await cloud.query("SELECT id FROM Locations WHERE id = 'BIN-D4'")).length === 1, {
        message: "the bin at the endpoint",
      });
      assert.deepEqual(await cloud.query("SELECT id, description FROM Locations"), [
        { id: "BIN-D4", description: "Cold Storage" },
      ]);
      // The audit entries of the login and of the bin went up the same way.
      await waitFor(async () => (await cloud.query("SELECT id FROM AuditLogs")).length === 2, {
        message: "two audit rows",
      });
      assert.deepEqual(await cloud.query("SELECT action, entity_type FROM AuditLogs ORDER BY action"), [
        { action: "CREATE", entity_type: "Location" },
        { action: "LOGIN", entity_type: "System" },
      ]);
    });
  } finally {
    await cloud.stop();
  }
});
