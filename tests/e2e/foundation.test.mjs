// The window, its assets and the shell bridge, driven through the real window.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { BUILD, tempDir, waitFor, withTerminal } from "./harness.mjs";

test("the window opens at 800 x 600 with its title, the login card and the version", async () => {
  await withTerminal({}, async (t) => {
    assert.equal(await t.cmd("GET", "/title"), "Corvane Systems");
    const size = await t.exec("return [window.outerWidth, window.outerHeight]");
    assert.deepEqual(size, [800, 600]);
    await t.findByPlaceholder("Enter username");
    assert.ok(await t.visible("#login-card"));
    await t.findByText("LOGIN", { tag: "button" });
    assert.equal(await t.exec("return document.querySelector('.login-logo').alt"), "Corvane Systems");
    await waitFor(async () => (await t.textOf("#app-version")) === "v1.1.99", {
      message: "the version line",
    });
    await t.screenshot("login-card-800x600");
  });
});

test("assets come from memory: the JS module and the logo match the build", async () => {
  await withTerminal({}, async (t) => {
    const src = await t.exec("return document.querySelector('script[type=module]').getAttribute('src')");
    assert.match(src, /^\/assets\/index-[\w-]+\.js$/);
    for (const asset of [src, "/logo.png"]) {
      const r = await t.execAsync(
        "const res = await fetch(args[0]); const b = new Uint8Array(await res.arrayBuffer()); return [res.status, b.length, Array.from(b.slice(0, 64))];",
        asset,
      );
      assert.ok(r.ok, r.error);
      const onDisk = fs.readFileSync(path.join(BUILD, "ui-dist", asset));
      assert.equal(r.value[0], 200);
      assert.equal(r.value[1], onDisk.length);
      assert.deepEqual(r.value[2], Array.from(onDisk.subarray(0, 64)));
    }
    const missing = await t.execAsync("const res = await fetch('/assets/nope.js'); return res.status;");
    assert.equal(missing.ok, false, "a missing asset is a network error, not a page");
  });
});

test("commands through the real bridge: greet, files, argument errors, unknown names", async () => {
  await withTerminal({}, async (t) => {
    const g = await t.invoke("greet", { name: "Thandi" });
    assert.ok(g.ok);
    assert.match(g.value, /^Hello, Thandi!/);

    const saved = await t.invoke("save_temp_image", {
      filename: "../../x/scan.jpg",
      bytes: [255, 216, 255, 0],
    });
    assert.ok(saved.ok, saved.error);
    assert.equal(saved.value, path.join(t.home, "tmp", "larchet_wms_ocr", "scan.jpg"));
    const back = await t.invoke("read_file_base64", { path: saved.value });
    assert.deepEqual(back, { ok: true, value: "/9j/AA==" });

    const badByte = await t.invoke("save_temp_image", {
      filename: "a.jpg",
      bytes: [1, 256],
    });
    assert.deepEqual(badByte, {
      ok: false,
      error: "invalid args `bytes` for command `save_temp_image`: invalid value: integer `256`, expected u8",
    });
    const missing = await t.invoke("get_xero_tenants", {});
    assert.equal(
      missing.error,
      "invalid args `companyId` for command `get_xero_tenants`: command get_xero_tenants missing required key companyId",
    );
    const portAsText = await t.invoke("send_scanned_email", {
      filePath: "/x",
      singlePagePaths: [],
      combinedEmails: [],
      singlePageEmails: [],
      smtpServer: "h",
      smtpPort: "587",
      smtpUser: "u",
      smtpPass: "p",
      smtpEncryption: "none",
      subject: "s",
      bodyNotes: "",
    });
    assert.ok(portAsText.error.startsWith("invalid args `smtpPort` for command `send_scanned_email`: "));

    const unknown = await t.invoke("no_such_command", {});
    assert.deepEqual(unknown, {
      ok: false,
      error: "Command no_such_command not found",
    });
    assert.ok((await t.invoke("greet", { name: "again" })).ok, "later calls still work");
    const notFound = await t.invoke("read_file_base64", {
      path: path.join(t.home, "nope"),
    });
    assert.equal(notFound.error, "No such file or directory (os error 2)");
    // A message that is not a JSON object is answered with an error, and the bridge keeps working.
    const malformed = await t.execAsync(
      "return JSON.parse(await window.webkit.messageHandlers.shell.postMessage('{ not json'));",
    );
    assert.equal(malformed.value.ok, false);
    assert.match(malformed.value.error, /^malformed bridge message/);
    // Members of the wrong type are only read from messages of the page's own bridge (with its token);
    // a hand-made one is refused before that.
    const foreign = await t.execAsync(
      "return JSON.parse(await window.webkit.messageHandlers.shell.postMessage({ kind: 'sql', op: 5, db: [] }));",
    );
    assert.deepEqual(foreign.value, { ok: false, error: "The shell bridge answers the application's own page only" });
    const sync = await t.invoke("trigger_sync");
    assert.deepEqual(sync, { ok: true, value: "Sync completed successfully" });
  });
});

test("backend events reach the page's listeners, from a worker thread, in order", async () => {
  await withTerminal({}, async (t) => {
    // The listener records what arrives; a second event name must not reach it.
    await t.exec("window.__heard = []; window.__SHELL__.listen('probe-event', (e) => window.__heard.push(e));");
    for (const [event, payload] of [
      ["probe-event", { n: 1, text: "Ünïcode \u2028 and </script>" }],
      ["other-event", { n: 99 }],
      ["probe-event", { n: 2 }],
    ]) {
      const r = await t.invoke("automation_emit_event", { event, payload });
      assert.deepEqual(r, { ok: true, value: null });
    }
    await waitFor(async () => (await t.exec("return window.__heard.length")) === 2, { message: "two events heard" });
    assert.deepEqual(await t.exec("return window.__heard"), [
      {
        event: "probe-event",
        payload: { n: 1, text: "Ünïcode \u2028 and </script>" },
      },
      { event: "probe-event", payload: { n: 2 } },
    ]);
  });
});

test("the view stays on its own origin", async () => {
  await withTerminal({}, async (t) => {
    await t.exec("location.href = 'https://example.invalid/'; return true;");
    await t.exec(
      "document.body.insertAdjacentElement('beforeend', Object.assign(document.createElement('a'), {id:'ext', href:'file:///etc/passwd'})).click(); return true;",
    );
    assert.equal(await t.exec("return window.open('https://example.invalid/')"), null);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await t.exec("return location.href"), "app://localhost/index.html");
    assert.equal(await t.exec("return typeof window.__SHELL__.invoke"), "function");
  });
});

test("the store: migration 1 once per file, SQLite errors as text, rows in column order", async () => {
  const home = tempDir();
  await withTerminal({ home }, async (t) => {
    const db = path.join(home, "config", "za.co.corvane.terminal", "warehouse.db");
    await t.execute("INSERT INTO Users (id, name, role, barcode) VALUES ($1, $2, $3, $4)", [
      "u-1",
      "Ann",
      "PICKER",
      "B-1",
    ]);
    assert.ok(fs.existsSync(db));
    const dup = await t.execAsync(
      "const db = await window.__SHELL__.sql.load('sqlite:warehouse.db'); return await db.execute('INSERT INTO Users (id, name, role, barcode) VALUES ($1, $2, $3, $4)', ['u-2', 'Bo', 'PICKER', 'B-1']);",
    );
    assert.deepEqual(dup, {
      ok: false,
      error: "UNIQUE constraint failed: Users.barcode",
    });
    // Key order is checked in the page: the WebDriver transport does not keep it.
    const keys = await t.execAsync(
      "const db = await window.__SHELL__.sql.load('sqlite:warehouse.db'); return Object.keys((await db.select('SELECT role, name, id FROM Users'))[0]);",
    );
    assert.deepEqual(keys.value, ["role", "name", "id"]);
  });
  await withTerminal({ home }, async (t) => {
    const rows = await t.select("SELECT version, description FROM _migrations");
    assert.deepEqual(rows, [{ version: 1, description: "create_initial_tables" }]);
    assert.equal(
      (await t.select("SELECT count(*) AS n FROM Users WHERE id = 'u-1'"))[0].n,
      1,
      "data of the first run kept",
    );
  });
});
