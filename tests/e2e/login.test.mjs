// Start-up, login, the navigation shell and "Switch User", driven through the real window.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import http from "node:http";
import { test } from "node:test";

import { freePort, logIn as login, startCloud, tempDir, waitFor, waitReady, withTerminal } from "./harness.mjs";

// Under Xvfb without GL, WebKit's compositor never ticks its frame clock, so
// transitions stall and screenshots show stale frames; software painting does not.
process.env.WEBKIT_DISABLE_COMPOSITING_MODE = "1";

const sha256 = (s) => crypto.createHash("sha256").update(s).digest("hex");
const NAV = ["inbound", "outbound", "scanner", "templates", "metrics", "settings", "super"];

async function loginError(t) {
  return waitFor(
    async () => {
      const shown = await t.exec(
        "const e = document.getElementById('login-error'); return e.classList.contains('visible') ? e.textContent : null;",
      );
      return shown;
    },
    { message: "the login error line" },
  );
}

async function shownButtons(t) {
  return t.exec(
    "return arguments[0].filter((k) => { const b = document.getElementById('nav-' + k); return b && !b.hidden; });",
    NAV,
  );
}

async function openScreens(t) {
  return t.exec(
    "return Array.from(document.querySelectorAll('section.screen')).filter((s) => !s.hidden).map((s) => s.id);",
  );
}

async function activeButtons(t) {
  return t.exec("return Array.from(document.querySelectorAll('.nav-btn.active')).map((b) => b.id);");
}

async function addUser(
  t,
  { id, username, name, surname = null, role, pin, barcode = null, permissions, company = "WH-1" },
) {
  await t.execute(
    "INSERT INTO Users (id, company_id, username, name, surname, role, pin, barcode, permissions) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
    [id, company, username, name, surname, role, pin, barcode, permissions],
  );
}

/** Binds the terminal the way the console leaves it (the setting) and reloads, as binding does. */
async function bindAndReload(t, warehouseId) {
  await t.execute("INSERT OR REPLACE INTO SystemSettings (key, value) VALUES ('terminal_warehouse_id', $1)", [
    warehouseId,
  ]);
  await t.exec("window.__beforeReload = true; setTimeout(() => location.reload(), 0); return true;");
  await waitFor(
    async () => (await t.exec("return !window.__beforeReload && document.body.dataset.ready === 'true'")) === true,
    {
      message: "the reloaded page to finish start-up",
    },
  );
}

test("SuperAdmin logs in with the initial PIN and with the badge; the shell and its screens", async () => {
  await withTerminal({}, async (t) => {
    await waitReady(t);
    assert.equal(await t.textOf("#app-version"), "v1.1.99");
    assert.equal(await t.exec("return document.getElementById('login-card').inert"), false, "live after start-up");
    assert.equal(await t.exec("return document.activeElement.id"), "login-username");
    await t.screenshot("login-card-800x600", { timeout: 20000 });

    // Enter in the user-name field moves on to the PIN field; Enter there submits.
    const u = await t.find("#login-username");
    await t.type(u, "  SuperAdmin ");
    await t.pressEnter(u);
    assert.equal(await t.exec("return document.activeElement.id"), "login-pin");
    const pin = await t.find("#login-pin");
    await t.type(pin, "482913");
    await t.pressEnter(pin);
    await waitFor(
      async () =>
        (await t.visible("#app-shell")) && !(await t.exec("return document.getElementById('login-btn').disabled")),
      { message: "the shell" },
    );

    assert.equal(await t.visible("#login-screen"), false);
    assert.equal(await t.textOf("#user-display-name"), "System SuperAdmin");
    assert.equal(await t.textOf("#user-role-badge"), "SUPER_ADMIN");
    assert.deepEqual(await shownButtons(t), NAV);
    assert.ok(await t.visible("#nav-settings-sep"));
    assert.ok(await t.visible("#nav-super-sep"));
    assert.deepEqual(await openScreens(t), ["screen-inbound"]);
    assert.deepEqual(await activeButtons(t), ["nav-inbound"]);
    assert.equal(await t.textOf("#cloud-label"), "Offline", "no endpoint configured");

    const audit = await t.select("SELECT * FROM AuditLogs WHERE action = 'LOGIN'");
    assert.equal(audit.length, 1);
    assert.match(audit[0].id, /^log-\d{13}$/);
    assert.deepEqual(
      [audit[0].company_id, audit[0].user_id, audit[0].entity_type, audit[0].entity_id, audit[0].details],
      ["comp-default", "u-super", "System", "u-super", "User superadmin logged into terminal"],
    );
    // The bin choice list was filled when the screens were initialised.
    const options = await t.exec(
      "return Array.from(document.querySelectorAll('#staging-bin-select option')).map((o) => [o.value, o.textContent, o.disabled]);",
    );
    assert.deepEqual(options[0], ["", "Select Staging Bin...", true]);
    assert.deepEqual(
      options.slice(1).map((o) => o[1]),
      [
        "BIN-A1 - Bin A1 (Small Parts)",
        "BIN-B2 - Bin B2 (Medium Cabinets)",
        "BIN-C3 - Bin C3 (Large Hardware)",
        "FLOOR-ZONE-1 - Floor Zone 1 (Pallets)",
      ],
    );
    await t.screenshot("shell-800x600", { timeout: 20000 });

    // Every button opens its own screen alone; Super Admin has its own active look.
    for (const key of NAV) {
      await t.click(await t.find(`#nav-${key}`));
      assert.deepEqual(await openScreens(t), [`screen-${key}`]);
      assert.deepEqual(await activeButtons(t), [`nav-${key}`]);
    }
    const background = (id) => t.exec(`return getComputedStyle(document.getElementById("${id}")).backgroundColor`);
    await waitFor(async () => (await background("nav-super")) === "rgb(239, 68, 68)", {
      message: "Super Admin active in red",
    });
    await t.click(await t.find("#nav-settings"));
    await waitFor(async () => (await background("nav-settings")) === "rgb(37, 99, 235)", {
      message: "settings active in blue",
    });
    await waitFor(async () => (await background("nav-super")) === "rgba(0, 0, 0, 0)", {
      message: "super inactive again",
    });
    await t.screenshot("settings-800x600", { timeout: 20000 });
    await t.setWindowSize(1280, 800);
    await t.screenshot("settings-1280x800", { timeout: 20000 });
    await t.click(await t.find("#nav-inbound"));
    await t.screenshot("shell-1280x800", { timeout: 20000 });

    // Switch User: the card again, both fields empty, the name field focused.
    await t.clickText("Switch User", { tag: "button" });
    await waitFor(() => t.visible("#login-card"), { message: "the login card" });
    assert.equal(await t.visible("#app-shell"), false);
    assert.equal(
      await t.exec(
        "return document.getElementById('login-username').value + document.getElementById('login-pin').value",
      ),
      "",
    );
    assert.equal(await t.exec("return document.activeElement.id"), "login-username");
    await t.screenshot("login-card-1280x800", { timeout: 20000 });

    await login(t, "superadmin", "SA-0000001");
    await waitFor(() => t.visible("#app-shell"), { message: "the shell after a badge login" });
    assert.equal((await t.select("SELECT count(*) AS n FROM AuditLogs WHERE action = 'LOGIN'"))[0].n, 2);
  });
});

test("refusals: empty fields, a wrong PIN, a badge in the wrong case, a PICKER on an unbound terminal", async () => {
  await withTerminal({}, async (t) => {
    await waitReady(t);
    await login(t, "superadmin", "");
    assert.equal(await loginError(t), "Please enter both Username and Password");

    await login(t, "superadmin", "111111");
    assert.equal(await loginError(t), "Invalid Username or Password");
    assert.equal(await t.exec("return document.getElementById('login-pin').value"), "", "PIN emptied");
    assert.equal(await t.exec("return document.getElementById('login-username').value"), "superadmin");
    assert.equal(await t.exec("return document.activeElement.id"), "login-pin");
    await t.screenshot("login-error-800x600", { timeout: 20000 });

    await login(t, "superadmin", "sa-0000001");
    assert.equal(await loginError(t), "Invalid Username or Password", "badges compare exactly");

    await addUser(t, {
      id: "u-p1",
      username: "pete",
      name: "Pete",
      role: "PICKER",
      pin: sha256("246810"),
      permissions: "inbound",
    });
    await login(t, "Pete", "246810");
    await waitFor(async () => (await loginError(t)) === "Terminal not bound to a company. Contact Super Admin.", {
      message: "the unbound refusal",
    });
    assert.equal(
      await t.exec("return document.getElementById('login-pin').value"),
      "246810",
      "fields keep their contents",
    );
    assert.equal(await t.visible("#app-shell"), false);
    assert.equal((await t.select("SELECT count(*) AS n FROM AuditLogs WHERE action = 'LOGIN'"))[0].n, 0);

    // The super-administrator may, and "Switch User" hides the error line again.
    await login(t, "superadmin", "482913");
    await waitFor(() => t.visible("#app-shell"), { message: "the shell" });
    await t.click(await t.find("#switch-user-btn"));
    assert.equal(await t.exec("return document.getElementById('login-error').classList.contains('visible')"), false);
  });
});

test("permissions decide the buttons and the first screen; Switch User leaves nothing of the last user", async () => {
  await withTerminal({}, async (t) => {
    await waitReady(t);
    await bindAndReload(t, "WH-1");
    await addUser(t, {
      id: "u-m",
      username: "mia",
      name: "Mia",
      surname: "Metrics",
      role: "MANAGER",
      pin: sha256("135790"),
      permissions: " Metrics ",
    });
    await addUser(t, {
      id: "u-e",
      username: "eve",
      name: "Eve",
      role: "CONSULTANT",
      pin: sha256("112233"),
      permissions: "",
    });
    await addUser(t, {
      id: "u-x",
      username: "xan",
      name: "Xan",
      role: "PICKER",
      pin: sha256("445566"),
      permissions: "reports,all",
    });
    // A row holding the PIN itself, not its digest, still logs in.
    await addUser(t, {
      id: "u-r",
      username: "raw",
      name: "Raw",
      role: "PICKER",
      pin: "778899",
      permissions: "outbound,super",
    });

    await login(t, "mia", "135790");
    await waitFor(() => t.visible("#app-shell"), { message: "the shell" });
    assert.deepEqual(await shownButtons(t), ["metrics"]);
    assert.deepEqual(await openScreens(t), ["screen-metrics"]);
    assert.equal(await t.visible("#nav-settings-sep"), false);
    assert.equal(await t.textOf("#user-display-name"), "Mia Metrics");
    const [entry] = await t.select("SELECT company_id, user_id FROM AuditLogs WHERE action = 'LOGIN'");
    assert.deepEqual(entry, { company_id: "WH-1", user_id: "u-m" });

    await t.click(await t.find("#switch-user-btn"));
    await login(t, "eve", "112233");
    await waitFor(async () => (await t.textOf("#user-display-name")) === "Eve", { message: "Eve's session" });
    assert.deepEqual(await shownButtons(t), ["inbound", "outbound", "scanner", "templates", "metrics", "settings"]);
    assert.deepEqual(await openScreens(t), ["screen-inbound"], "no screen of the first user stays visible");
    assert.deepEqual(await activeButtons(t), ["nav-inbound"]);

    await t.click(await t.find("#nav-metrics"));
    await t.click(await t.find("#switch-user-btn"));
    await login(t, "xan", "445566");
    await waitFor(async () => (await t.textOf("#user-display-name")) === "Xan", { message: "Xan's session" });
    assert.deepEqual(await shownButtons(t), []);
    assert.deepEqual(await openScreens(t), []);
    assert.deepEqual(await activeButtons(t), []);

    await t.click(await t.find("#switch-user-btn"));
    await login(t, "raw", "778899");
    await waitFor(async () => (await t.textOf("#user-display-name")) === "Raw", { message: "Raw's session" });
    assert.deepEqual(await shownButtons(t), ["outbound", "super"]);
    assert.ok(await t.visible("#nav-super-sep"));
    assert.deepEqual(await openScreens(t), ["screen-outbound"]);
  });
});

test("cloud login: a user known only to the endpoint, by PIN and by badge; a dead endpoint falls back to local", async () => {
  const cloud = await startCloud();
  try {
    await cloud.exec(
      "CREATE TABLE IF NOT EXISTS Users (id VARCHAR(255) PRIMARY KEY, company_id VARCHAR(255), username VARCHAR(255) UNIQUE, name VARCHAR(255), surname VARCHAR(255), email VARCHAR(255), role VARCHAR(50), pin VARCHAR(255), barcode VARCHAR(255), permissions TEXT, scan_format VARCHAR(50) DEFAULT 'combined')",
    );
    await cloud.exec(
      "INSERT INTO Users (id, company_id, username, name, surname, role, pin, barcode, permissions) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      ["u-cloud", "WH-9", "carol", "Carol", "Cloud", "PICKER", sha256("1357913"), "CB-42", "scanner"],
    );
    const home = tempDir();
    await withTerminal({ home, settings: cloud.settings }, async (t) => {
      await waitReady(t);
      await bindAndReload(t, "WH-9");
      await t.execute("DELETE FROM Users WHERE id = 'u-cloud'"); // the bound start pulled her; she must come from the lookup
      await login(t, "Carol", "1357913"); // seven digits: looked up as a PIN, in its stored form
      await waitFor(() => t.visible("#app-shell"), { message: "the shell for a cloud-only user" });
      assert.equal(await t.textOf("#user-display-name"), "Carol Cloud");
      assert.deepEqual(await shownButtons(t), ["scanner"]);
      const [entry] = await t.select("SELECT user_id, company_id, details FROM AuditLogs WHERE action = 'LOGIN'");
      assert.deepEqual(entry, { user_id: "u-cloud", company_id: "WH-9", details: "User carol logged into terminal" });

      await t.click(await t.find("#switch-user-btn"));
      await t.execute("DELETE FROM Users WHERE id = 'u-cloud'");
      await login(t, "carol", "CB-42");
      // "Switch User" hid the shell and left her name in place: only the shown shell tells this login happened.
      await waitFor(
        async () => (await t.textOf("#user-display-name")) === "Carol Cloud" && (await t.visible("#app-shell")),
        { message: "a badge login through the cloud" },
      );
    });
  } finally {
    await cloud.stop();
  }

  const deadPort = await freePort();
  await withTerminal(
    { settings: { "cloud.url": `http://127.0.0.1:${deadPort}/api.php`, "cloud.api_key": "k" } },
    async (t) => {
      await waitReady(t);
      assert.equal(await t.textOf("#cloud-label"), "SYNC ERROR");
      await login(t, "superadmin", "482913");
      await waitFor(() => t.visible("#app-shell"), { message: "a local login beside a dead endpoint" });
    },
  );
});

test("an old PIN digest and a plain badge open once and are replaced, here and at the endpoint", async () => {
  const cloud = await startCloud();
  try {
    await cloud.exec(
      "CREATE TABLE IF NOT EXISTS Users (id VARCHAR(255) PRIMARY KEY, company_id VARCHAR(255), username VARCHAR(255) UNIQUE, name VARCHAR(255), surname VARCHAR(255), email VARCHAR(255), role VARCHAR(50), pin VARCHAR(255), barcode VARCHAR(255), permissions TEXT, scan_format VARCHAR(50) DEFAULT 'combined')",
    );
    await cloud.exec(
      "INSERT INTO Users (id, company_id, username, name, surname, role, pin, barcode, permissions) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      ["u-dora", "WH-9", "dora", "Dora", "Legacy", "PICKER", sha256("246813"), "DB-9", "scanner"],
    );
    await withTerminal({ home: tempDir(), settings: cloud.settings }, async (t) => {
      await waitReady(t);
      await bindAndReload(t, "WH-9");
      await waitFor(async () => (await t.select("SELECT id FROM Users WHERE id = 'u-dora'")).length === 1, {
        message: "Dora pulled from the endpoint",
      });
      const stored = async () => {
        const [local] = await t.select("SELECT pin, barcode FROM Users WHERE id = 'u-dora'");
        const [remote] = await cloud.query("SELECT pin, barcode FROM Users WHERE id = 'u-dora'");
        return { local, remote };
      };

      await login(t, "dora", "246813");
      await waitFor(() => t.visible("#app-shell"), { message: "a login with an old PIN digest" });
      assert.equal(await t.textOf("#user-display-name"), "Dora Legacy");
      await waitFor(
        async () => {
          const { local, remote } = await stored();
          return local.pin.startsWith("$argon2id$") && remote.pin === local.pin;
        },
        { message: "the PIN digest replaced by a salted hash, here and at the endpoint" },
      );
      const { local: afterPin } = await stored();
      assert.equal(afterPin.barcode, "DB-9");
      assert.deepEqual(await t.invoke("verify_pin", { stored: afterPin.pin, pin: "246813" }), {
        ok: true,
        value: "match",
      });

      await t.click(await t.find("#switch-user-btn"));
      await login(t, "dora", "DB-9");
      await waitFor(
        async () => (await t.textOf("#user-display-name")) === "Dora Legacy" && (await t.visible("#app-shell")),
        { message: "a login with a plain badge" },
      );
      const digest = (await t.invoke("badge_digest", { badge: "DB-9" })).value;
      assert.match(digest, /^CVXB1C:[0-9a-f]{64}$/);
      await waitFor(
        async () => {
          const { local, remote } = await stored();
          return local.barcode === digest && remote.barcode === digest;
        },
        { message: "the plain badge replaced by its keyed hash, here and at the endpoint" },
      );

      // The new forms open the next logins, and the old texts no longer stand anywhere.
      for (const secret of ["246813", "DB-9"]) {
        await t.click(await t.find("#switch-user-btn"));
        await login(t, "dora", secret);
        await waitFor(
          async () => (await t.textOf("#user-display-name")) === "Dora Legacy" && (await t.visible("#app-shell")),
          { message: "a login with the renewed " + secret },
        );
      }
      const { local, remote } = await stored();
      for (const row of [local, remote]) {
        assert.notEqual(row.pin, sha256("246813"));
        assert.notEqual(row.barcode, "DB-9");
      }
    });
  } finally {
    await cloud.stop();
  }
});

test("the login card is inert until start-up has finished", async () => {
  // An endpoint that keeps the first pings waiting holds start-up before its last step.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const server = http.createServer((req, res) => {
    const cors = {
      "Access-Control-Allow-Origin": "*",
      "Access-Control-Allow-Headers": "Content-Type, X-API-KEY",
      "Access-Control-Allow-Methods": "POST",
    };
    if (req.method === "OPTIONS") {
      res.writeHead(204, cors);
      res.end();
      return;
    }
    req.resume();
    req.on("end", async () => {
      await held;
      res.writeHead(200, { ...cors, "Content-Type": "application/json" });
      res.end(JSON.stringify({ status: "error", message: "no" }));
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const url = `http://127.0.0.1:${server.address().port}/api.php`;
  try {
    await withTerminal({ settings: { "cloud.url": url, "cloud.api_key": "k" } }, async (t) => {
      await waitFor(async () => (await t.exec("return document.getElementById('login-card').inert")) === true, {
        message: "the inert card",
      });
      assert.equal(await t.exec("return document.body.dataset.ready || null"), null);
      await t.exec("document.getElementById('login-btn').click(); return true;");
      assert.equal(await t.exec("return document.getElementById('login-error').classList.contains('visible')"), false);
      assert.equal(await t.exec("return location.href"), "app://localhost/index.html", "no native form submission");
      release();
      await waitReady(t);
      assert.equal(await t.textOf("#cloud-label"), "SYNC ERROR");
      await login(t, "", "");
      assert.equal(await loginError(t), "Please enter both Username and Password");
    });
  } finally {
    release();
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
  }
});
