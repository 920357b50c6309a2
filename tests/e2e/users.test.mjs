// User administration and staging bins on System Settings, driven through the real window.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { test } from "node:test";

import { callHook, logInToShell, startCloud, tempDir, waitFor, waitReady, withTerminal } from "./harness.mjs";

// Under Xvfb without GL, WebKit's compositor never ticks its frame clock, so
// transitions stall and screenshots show stale frames; software painting does not.
process.env.WEBKIT_DISABLE_COMPOSITING_MODE = "1";

const sha256 = (s) => crypto.createHash("sha256").update(s).digest("hex");

async function fill(t, css, text) {
  const e = await t.find(css);
  await t.clear(e);
  if (text) await t.type(e, text);
}

async function choose(t, selectCss, value) {
  await t.click(await t.find(`${selectCss} option[value="${value}"]`));
  assert.equal(await t.exec("return document.querySelector(arguments[0]).value", selectCss), value);
}

async function loginToSettings(t, username = "superadmin", secret = "482913") {
  await logInToShell(t, username, secret);
  await t.click(await t.find("#nav-settings"));
  await waitFor(() => t.visible("#users-table-body tr"), { message: "the user list" });
}

/** Clicks a button and returns the alert it raises, answered. */
async function alertAfter(t, css) {
  await t.click(await t.find(css));
  return t.answerDialog();
}

async function userButton(t, userId, label) {
  const id = await t.exec(
    "const row = document.querySelector('#users-table-body tr[data-user-id=\"' + arguments[0] + '\"]'); if (!row) return null; const b = Array.from(row.querySelectorAll('button')).find((x) => x.textContent === arguments[1]); if (!b) return null; b.id = b.id || 'b-' + Math.random().toString(36).slice(2); return b.id;",
    userId,
    label,
  );
  assert.ok(id, `button ${label} of ${userId}`);
  return t.find(`#${id}`);
}

async function binButton(t, binId, label) {
  const id = await t.exec(
    "const row = document.querySelector('#bins-table-body tr[data-bin-id=\"' + arguments[0] + '\"]'); if (!row) return null; const b = Array.from(row.querySelectorAll('button')).find((x) => x.textContent === arguments[1]); if (!b) return null; b.id = b.id || 'b-' + Math.random().toString(36).slice(2); return b.id;",
    binId,
    label,
  );
  assert.ok(id, `button ${label} of ${binId}`);
  return t.find(`#${id}`);
}

async function listedUsernames(t) {
  return t.exec(
    "return Array.from(document.querySelectorAll('#users-table-body tr td:first-child')).map((td) => td.textContent);",
  );
}

async function audits(t, where) {
  return t.select(
    `SELECT company_id, user_id, action, entity_type, entity_id, details FROM AuditLogs WHERE ${where} ORDER BY id`,
  );
}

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

test("add, refuse, edit and delete users with their audit entries", async () => {
  await withTerminal({}, async (t) => {
    await waitReady(t);
    await t.execute(
      "INSERT INTO Users (id, company_id, username, name, role, pin, permissions) VALUES ('u-adm', 'comp-default', 'ada', 'Ada', 'ADMIN', $1, 'settings')",
      [sha256("999999")],
    );
    await loginToSettings(t);

    assert.equal(await alertAfter(t, "#add-user-btn"), "Username, Name, Role, and PIN are required.");

    await fill(t, "#new-user-username", "  Bob ");
    await fill(t, "#new-user-name", "Bob");
    await fill(t, "#new-user-surname", "Builder");
    await fill(t, "#new-user-email", "bob@example.com");
    await choose(t, "#new-user-role", "PICKER");
    for (const bad of ["12345", "1234.56"]) {
      await fill(t, "#new-user-pin", bad);
      assert.equal(await alertAfter(t, "#add-user-btn"), "PIN must be a number between 6 and 8 digits.", bad);
    }
    // Nine digits cannot be typed into the field (it holds eight); a pasted-in value is checked all the same.
    await t.exec("document.getElementById('new-user-pin').value = '123456789'; return true;");
    assert.equal(await alertAfter(t, "#add-user-btn"), "PIN must be a number between 6 and 8 digits.");
    assert.equal((await t.select("SELECT count(*) AS n FROM Users WHERE username = 'bob'"))[0].n, 0);

    await fill(t, "#new-user-pin", "246801");
    await t.click(await t.find("#add-user-btn"));
    await waitFor(async () => (await listedUsernames(t)).includes("@bob"), { message: "@bob in the list" });
    const [bob] = await t.select("SELECT * FROM Users WHERE username = 'bob'");
    assert.match(bob.id, /^u-\d{13}$/);
    assert.deepEqual(
      [
        bob.company_id,
        bob.name,
        bob.surname,
        bob.email,
        bob.role,
        bob.pin,
        bob.barcode,
        bob.permissions,
        bob.scan_format,
      ],
      [
        "comp-default",
        "Bob",
        "Builder",
        "bob@example.com",
        "PICKER",
        bob.pin,
        null,
        "inbound,outbound,scanner",
        "combined",
      ],
    );
    // The PIN is stored as a salted argon2id hash, never as its plain digest.
    assert.match(bob.pin, /^\$argon2id\$v=19\$m=32768,t=3,p=1\$/);
    assert.notEqual(bob.pin, sha256("246801"));
    assert.deepEqual(await t.invoke("verify_pin", { stored: bob.pin, pin: "246801" }), { ok: true, value: "match" });
    assert.deepEqual(await audits(t, "action = 'CREATE' AND entity_type = 'User'"), [
      {
        company_id: "comp-default",
        user_id: "u-super",
        action: "CREATE",
        entity_type: "User",
        entity_id: bob.id,
        details: "Created new User: @bob (PICKER)",
      },
    ]);
    for (const f of ["username", "name", "surname", "email", "pin", "barcode"]) {
      assert.equal(await t.exec(`return document.getElementById('new-user-${f}').value`), "", `${f} emptied`);
    }
    assert.equal(
      await t.exec("return document.getElementById('new-user-role').value"),
      "PICKER",
      "lists keep their choice",
    );

    await fill(t, "#new-user-username", "Bob");
    await fill(t, "#new-user-name", "Robert");
    await fill(t, "#new-user-pin", "135799");
    assert.equal(await alertAfter(t, "#add-user-btn"), "Username '@bob' is already taken. Please choose another.");

    // A consultant is created without tokens (the login gives the default set).
    await fill(t, "#new-user-username", "cory");
    await fill(t, "#new-user-name", "Cory");
    await fill(t, "#new-user-pin", "11223344");
    await fill(t, "#new-user-barcode", " CB-77 ");
    await choose(t, "#new-user-role", "CONSULTANT");
    await choose(t, "#new-user-scan-format", "single");
    await t.click(await t.find("#add-user-btn"));
    await waitFor(async () => (await listedUsernames(t)).includes("@cory"), { message: "@cory in the list" });
    const [cory] = await t.select("SELECT permissions, barcode, scan_format FROM Users WHERE username = 'cory'");
    // The badge is stored as the installation's keyed hash of the trimmed code.
    const coryBadge = (await t.invoke("badge_digest", { badge: "CB-77" })).value;
    assert.match(coryBadge, /^CVXB1[CL]:[0-9a-f]{64}$/);
    assert.deepEqual(cory, { permissions: "", barcode: coryBadge, scan_format: "single" });

    // The list: "@name", full name, contact or N/A, role; an ADMIN cannot be deleted.
    const adaDelete = await userButton(t, "u-adm", "Delete");
    assert.equal(await t.cmd("GET", `/element/${adaDelete}/enabled`), false);
    assert.equal(await t.cmd("GET", `/element/${adaDelete}/attribute/title`), "Cannot delete Admin");
    assert.equal(
      await t.exec(
        "return document.querySelector('#users-table-body tr[data-user-id=\"u-adm\"]').children[2].textContent",
      ),
      "N/A",
    );
    await t.screenshot("users-card-800x600", { timeout: 20000 });

    // The profile dialog.
    await t.click(await userButton(t, bob.id, "Edit"));
    await waitFor(() => t.visible("#user-edit-dialog"), { message: "the profile dialog" });
    assert.equal(await t.textOf("#user-edit-subtitle"), "User: @bob");
    const switches = () =>
      t.exec(
        "return Array.from(document.querySelectorAll('#user-edit-dialog input[data-switch]')).filter((b) => b.checked).map((b) => b.dataset.switch);",
      );
    assert.deepEqual(await switches(), ["inbound", "outbound", "scanner"]);
    assert.equal(await t.exec("return document.getElementById('edit-user-role').value"), "PICKER");
    await t.screenshot("user-dialog-800x600", { timeout: 20000 });
    await t.click(await t.find('#user-edit-dialog label.switch:has(input[data-switch="metrics"])'));
    await t.click(await t.find('#user-edit-dialog label.switch:has(input[data-switch="scanner"])'));
    await fill(t, "#edit-user-pin", "12345");
    assert.equal(await alertAfter(t, "#edit-user-save"), "PIN must be a number between 6 and 8 digits.");
    await fill(t, "#edit-user-pin", "55667788");
    await fill(t, "#edit-user-email", "  robert@example.com ");
    assert.equal(await alertAfter(t, "#edit-user-save"), "Permissions updated successfully.");
    assert.equal(await t.visible("#user-edit-dialog"), false);
    const [edited] = await t.select("SELECT permissions, email, pin, surname, role FROM Users WHERE id = $1", [bob.id]);
    assert.deepEqual(edited, {
      permissions: "inbound,outbound,metrics",
      email: "robert@example.com",
      pin: edited.pin,
      surname: "Builder",
      role: "PICKER",
    });
    assert.notEqual(edited.pin, bob.pin);
    assert.deepEqual(await t.invoke("verify_pin", { stored: edited.pin, pin: "55667788" }), {
      ok: true,
      value: "match",
    });
    assert.deepEqual(
      (await audits(t, "action = 'UPDATE_PERMS'")).map((a) => [a.company_id, a.entity_id, a.details]),
      [[null, bob.id, `Updated permissions for user ID ${bob.id} to: inbound,outbound,metrics`]],
    );

    // Saving the super-administrator's own profile unchanged drops "super" (no switch carries it) and keeps the role.
    await t.click(await userButton(t, "u-super", "Edit"));
    await waitFor(() => t.visible("#user-edit-dialog"), { message: "the profile dialog" });
    assert.equal(await t.exec("return document.getElementById('edit-user-role').selectedIndex"), -1);
    assert.equal(await alertAfter(t, "#edit-user-save"), "Permissions updated successfully.");
    const [sa] = await t.select("SELECT permissions, role FROM Users WHERE id = 'u-super'");
    assert.deepEqual(sa, { permissions: "inbound,outbound,scanner,templates,metrics,settings", role: "SUPER_ADMIN" });

    // Cancel writes nothing.
    await t.click(await userButton(t, bob.id, "Edit"));
    await t.click(await t.find('#user-edit-dialog label.switch:has(input[data-switch="settings"])'));
    await t.click(await t.find("#edit-user-cancel"));
    assert.equal(
      (await t.select("SELECT permissions FROM Users WHERE id = $1", [bob.id]))[0].permissions,
      "inbound,outbound,metrics",
    );

    // Delete: a confirmation, then the row and the account are gone.
    await t.click(await userButton(t, bob.id, "Delete"));
    assert.equal(await t.answerDialog({ accept: false }), "Are you sure you want to permanently delete User: Bob?");
    assert.equal((await t.select("SELECT count(*) AS n FROM Users WHERE id = $1", [bob.id]))[0].n, 1);
    await t.click(await userButton(t, bob.id, "Delete"));
    await t.answerDialog({ accept: true });
    await waitFor(async () => !(await listedUsernames(t)).includes("@bob"), { message: "@bob gone from the list" });
    assert.equal((await t.select("SELECT count(*) AS n FROM Users WHERE id = $1", [bob.id]))[0].n, 0);
    assert.deepEqual(
      (await audits(t, "action = 'DELETE' AND entity_type = 'User'")).map((a) => [a.entity_id, a.details]),
      [[bob.id, "Deleted User: Bob"]],
    );
  });
});

test("25 users page by 10, 20 and All", async () => {
  await withTerminal({}, async (t) => {
    await waitReady(t);
    for (let i = 1; i <= 24; i++) {
      const n = String(i).padStart(2, "0");
      await t.execute(
        "INSERT INTO Users (id, company_id, username, name, role, pin, permissions) VALUES ($1, 'comp-default', $2, $3, 'PICKER', 'x', 'inbound')",
        [`u-${n}`, `user${n}`, `User ${n}`],
      );
    }
    await loginToSettings(t);
    const line = () => t.textOf("#users-pagination-text");
    assert.equal(await line(), "Showing 1 to 10 of 25 Users");
    assert.equal(await t.cmd("GET", `/element/${await t.find("#users-prev")}/enabled`), false);
    await t.click(await t.find("#users-next"));
    await waitFor(async () => (await line()) === "Showing 11 to 20 of 25 Users", { message: "page 2" });
    await t.click(await t.find("#users-next"));
    await waitFor(async () => (await line()) === "Showing 21 to 25 of 25 Users", { message: "page 3" });
    assert.equal(await t.cmd("GET", `/element/${await t.find("#users-next")}/enabled`), false);
    assert.equal((await listedUsernames(t)).length, 5);
    await t.setWindowSize(1280, 800);
    await t.exec("document.querySelector('.content').scrollTop = 1e6; return true;");
    await t.screenshot("users-page3-1280x800", { timeout: 20000 });

    await choose(t, "#users-page-size", "20");
    await t.exec("document.getElementById('users-page-size').dispatchEvent(new Event('change')); return true;");
    await waitFor(async () => (await line()) === "Showing 1 to 20 of 25 Users", { message: "back to page 1 of 20" });
    await choose(t, "#users-page-size", "all");
    await t.exec("document.getElementById('users-page-size').dispatchEvent(new Event('change')); return true;");
    await waitFor(async () => (await line()) === "Showing 1 to 25 of 25 Users", { message: "all on one page" });
    assert.equal(await t.visible("#users-next"), false, "one page: no Prev and Next");
    assert.equal((await listedUsernames(t)).length, 25);
  });
});

test("staging bins: add, refuse duplicates, rename, keep unchanged, delete; the choice list follows", async () => {
  await withTerminal({}, async (t) => {
    await waitReady(t);
    await loginToSettings(t);
    const choices = () =>
      t.exec(
        "return Array.from(document.querySelectorAll('#staging-bin-select option')).slice(1).map((o) => o.textContent);",
      );
    const binAudits = () => audits(t, "entity_type = 'Location'");

    assert.equal(await alertAfter(t, "#add-bin-btn"), "Please provide both a Bin ID and a Description.");
    const tricky = `Cold "A" <b>zone</b>`;
    await fill(t, "#new-bin-id", " bin-d4 ");
    await fill(t, "#new-bin-desc", tricky);
    await t.click(await t.find("#add-bin-btn"));
    await waitFor(async () => (await choices()).includes(`BIN-D4 - ${tricky}`), {
      message: "BIN-D4 in the choice list",
    });
    assert.equal(
      await t.exec(
        "return document.querySelector('#bins-table-body tr[data-bin-id=\"BIN-D4\"]').children[1].textContent",
      ),
      tricky,
    );
    assert.deepEqual(await t.select("SELECT id, description FROM Locations WHERE id = 'BIN-D4'"), [
      { id: "BIN-D4", description: tricky },
    ]);
    assert.equal(
      await t.exec(
        "return document.getElementById('new-bin-id').value + document.getElementById('new-bin-desc').value",
      ),
      "",
    );

    await fill(t, "#new-bin-id", "bin-d4");
    await fill(t, "#new-bin-desc", "Again");
    assert.equal(await alertAfter(t, "#add-bin-btn"), "Bin ID BIN-D4 already exists!");

    // Edit answered with the current values: nothing written.
    await t.click(await binButton(t, "BIN-D4", "Edit"));
    assert.equal(await t.exec("return document.getElementById('app-dialog-input').value"), "BIN-D4");
    await t.answerDialog();
    assert.equal(await t.textOf("#app-dialog-message"), "Update description for BIN-D4:");
    assert.equal(
      await t.exec("return document.getElementById('app-dialog-input').value"),
      tricky,
      "offered exactly as stored",
    );
    await t.answerDialog();
    assert.equal((await binAudits()).length, 1);

    // A rename onto an existing id is refused before the description is asked.
    await t.click(await binButton(t, "BIN-B2", "Edit"));
    await t.answerDialog({ text: "bin-c3" });
    assert.equal(await t.answerDialog(), "Bin ID BIN-C3 already exists! Please choose a unique ID.");

    await t.click(await binButton(t, "BIN-A1", "Edit"));
    await t.answerDialog({ text: " bin-z9 " });
    await t.answerDialog();
    await waitFor(async () => (await choices())[0] === "BIN-B2 - Bin B2 (Medium Cabinets)", {
      message: "the renamed list",
    });
    assert.ok((await choices()).includes("BIN-Z9 - Bin A1 (Small Parts)"));

    await t.click(await binButton(t, "BIN-Z9", "Delete"));
    assert.equal(await t.answerDialog({ accept: false }), "Are you sure you want to delete BIN-Z9?");
    await t.click(await binButton(t, "BIN-Z9", "Delete"));
    await t.answerDialog();
    await waitFor(async () => !(await choices()).some((c) => c.startsWith("BIN-Z9")), { message: "BIN-Z9 gone" });

    assert.deepEqual(
      (await binAudits()).map((a) => [a.company_id, a.user_id, a.action, a.entity_id, a.details]),
      [
        [null, "u-super", "CREATE", "BIN-D4", `Created new Staging Bin: ${tricky}`],
        [
          null,
          "u-super",
          "UPDATE",
          "BIN-Z9",
          "Updated Staging Bin. Old ID: BIN-A1, New ID: BIN-Z9, Desc: Bin A1 (Small Parts)",
        ],
        [null, "u-super", "DELETE", "BIN-Z9", "Deleted Staging Bin"],
      ],
    );
    await t.setWindowSize(1280, 800);
    await t.screenshot("settings-bins-1280x800", { timeout: 20000 });
  });
});

test("a user deleted on one terminal leaves the other terminal's store at its next ping", async () => {
  const cloud = await startCloud();
  const homeA = tempDir();
  const homeB = tempDir();
  try {
    await withTerminal({ home: homeB, settings: cloud.settings }, async (b) => {
      await waitReady(b);
      await bindAndReload(b, "WH-1");
      await withTerminal({ home: homeA, settings: cloud.settings }, async (a) => {
        await waitReady(a);
        await bindAndReload(a, "WH-1");
        assert.equal(await a.textOf("#cloud-label"), "CLOUD SYNCED");
        await callHook(a, "initCloudSchema");

        await loginToSettings(a);
        await fill(a, "#new-user-username", "dora");
        await fill(a, "#new-user-name", "Dora");
        await fill(a, "#new-user-pin", "24682468");
        await a.click(await a.find("#add-user-btn"));
        await waitFor(async () => (await listedUsernames(a)).includes("@dora"), { message: "@dora on terminal A" });
        const [dora] = await a.select("SELECT id, company_id FROM Users WHERE username = 'dora'");
        assert.equal(dora.company_id, "WH-1", "no company chosen: the bound warehouse");
        await waitFor(async () => (await cloud.query("SELECT id FROM Users WHERE id = ?", [dora.id])).length === 1, {
          message: "@dora mirrored",
        });

        await callHook(b, "cloudPing");
        assert.equal(
          (await b.select("SELECT count(*) AS n FROM Users WHERE id = $1", [dora.id]))[0].n,
          1,
          "pulled by B",
        );

        await a.click(await userButton(a, dora.id, "Delete"));
        await a.answerDialog();
        await waitFor(async () => !(await listedUsernames(a)).includes("@dora"), { message: "@dora gone on A" });
        await waitFor(
          async () =>
            (await cloud.query("SELECT id FROM Users WHERE id = ?", [dora.id])).length === 0 &&
            (await cloud.query("SELECT id FROM DeletedUsers")).length > 0,
          { message: "@dora gone at the endpoint, with her tombstone" },
        );
        assert.deepEqual(await cloud.query("SELECT id FROM DeletedUsers"), [{ id: dora.id }]);

        await callHook(b, "cloudPing");
        assert.equal(
          (await b.select("SELECT count(*) AS n FROM Users WHERE id = $1", [dora.id]))[0].n,
          0,
          "gone from B",
        );
      });
    });
  } finally {
    await cloud.stop();
  }
});
