// Writes made while the endpoint is away wait in the terminal's outbox and
// arrive, in order and once, when it answers again: through a stopped
// endpoint, a window killed with SIGKILL, and a write the endpoint refuses,
// which waits as failed in the console for "Retry" or "Discard" while the
// writes after it go on.
import assert from "node:assert/strict";
import { test } from "node:test";

import { Terminal, logInToShell, startCloud, tempDir, waitFor, waitReady, withTerminal } from "./harness.mjs";
import { browserPid } from "./killloop.mjs";

const label = (t) => t.textOf("#cloud-label");
const indicatorKind = (t) => t.exec("return document.getElementById('cloud-status').dataset.state");

async function waitForLabel(t, text, timeout = 15000) {
  await waitFor(async () => (await label(t)) === text, { timeout, message: `the indicator to read ${text}` });
}

/** The same endpoint again: its port, key and database file. */
const restart = (cloud) => startCloud({ port: cloud.port, key: cloud.key, dbPath: cloud.dbPath });

async function openBins(t) {
  await t.click(await t.find("#nav-settings"));
  await t.findByPlaceholder("Bin ID (e.g., BIN-D4)");
}

async function addBin(t, id, description) {
  const idField = await t.findByPlaceholder("Bin ID (e.g., BIN-D4)");
  await t.type(idField, id);
  await t.type(await t.findByPlaceholder("Description (e.g., Cold Storage)"), description);
  await t.click(await t.find("#add-bin-btn"));
  await waitFor(async () => (await t.exec("return document.getElementById('new-bin-id').value")) === "", {
    message: `bin ${id} saved`,
  });
}

const cloudBins = async (cloud) =>
  (await cloud.query("SELECT id, description FROM Locations WHERE id LIKE 'BIN-Q%' ORDER BY id")).map(
    (r) => `${r.id}:${r.description}`,
  );

const cloudAudit = async (cloud) =>
  (await cloud.query("SELECT action, entity_id FROM AuditLogs ORDER BY id")).map((r) => `${r.action}:${r.entity_id}`);

test("bins added while the endpoint is down wait as SYNC PENDING and arrive when it is back", async () => {
  let cloud = await startCloud();
  try {
    await withTerminal({ settings: cloud.settings }, async (t) => {
      await waitReady(t);
      await logInToShell(t);
      await openBins(t);
      await waitForLabel(t, "CLOUD SYNCED");
      await waitFor(async () => (await cloudAudit(cloud)).length === 1, { message: "the login's entry delivered" });

      await cloud.stop();
      for (const [id, description] of [
        ["BIN-Q1", "Quay one"],
        ["BIN-Q2", "Quay two"],
        ["BIN-Q3", "Quay three"],
      ])
        await addBin(t, id, description);
      // Each bin and its audit entry.
      await waitForLabel(t, "SYNC PENDING (6)");
      assert.equal(await indicatorKind(t), "pending");
      await t.screenshot("outbox-sync-pending");
      assert.equal((await t.select("SELECT count(*) AS n FROM Locations WHERE id LIKE 'BIN-Q%'"))[0].n, 3);

      cloud = await restart(cloud);
      // The sender's back-off timer finds the endpoint again by itself.
      await waitForLabel(t, "CLOUD SYNCED", 45000);
      assert.equal(await indicatorKind(t), "synced");
      assert.deepEqual(await cloudBins(cloud), ["BIN-Q1:Quay one", "BIN-Q2:Quay two", "BIN-Q3:Quay three"]);
      assert.deepEqual((await cloudAudit(cloud)).sort(), [
        "CREATE:BIN-Q1",
        "CREATE:BIN-Q2",
        "CREATE:BIN-Q3",
        "LOGIN:u-super",
      ]);
      assert.equal((await t.select("SELECT count(*) AS n FROM CloudOutbox"))[0].n, 0);
      await t.screenshot("outbox-synced-again");
    });
  } finally {
    await cloud.stop();
  }
});

test("writes waiting when the window is killed are sent after the next start", async () => {
  let cloud = await startCloud();
  const home = tempDir();
  try {
    const t = await Terminal.open({ home, settings: cloud.settings });
    try {
      await waitReady(t);
      await logInToShell(t);
      await openBins(t);
      await waitForLabel(t, "CLOUD SYNCED");
      await cloud.stop();
      await addBin(t, "BIN-Q7", "Killed while waiting");
      await addBin(t, "BIN-Q8", "Also waiting");
      await waitForLabel(t, "SYNC PENDING (4)");
      process.kill(browserPid(t.driver.proc.pid), "SIGKILL");
    } finally {
      t.session = null; // the session died with the window
      await t.close();
    }
    cloud = await restart(cloud);
    await withTerminal({ home, settings: cloud.settings }, async (t2) => {
      await waitReady(t2);
      await waitForLabel(t2, "CLOUD SYNCED");
      assert.deepEqual(await cloudBins(cloud), ["BIN-Q7:Killed while waiting", "BIN-Q8:Also waiting"]);
      assert.equal((await cloudAudit(cloud)).filter((a) => a.startsWith("CREATE:BIN-Q")).length, 2);
    });
  } finally {
    await cloud.stop();
  }
});

test("a write the endpoint refuses waits as SYNC FAILED while later writes arrive; Retry and Discard in the console", async () => {
  const cloud = await startCloud();
  try {
    await withTerminal({ settings: cloud.settings }, async (t) => {
      await waitReady(t);
      await waitForLabel(t, "CLOUD SYNCED");
      // Another terminal already put a bin of this id at the endpoint: this terminal's insert is refused there.
      await cloud.exec("INSERT INTO Locations (id, description) VALUES ('BIN-Q5', 'theirs')");
      await logInToShell(t);
      await openBins(t);
      await addBin(t, "BIN-Q5", "ours");
      await waitForLabel(t, "SYNC FAILED (1)");
      assert.equal(await indicatorKind(t), "failed");
      // The bin's audit entry, queued after the refused insert, went on.
      await addBin(t, "BIN-Q6", "after the refusal");
      await waitFor(
        async () =>
          (await cloudBins(cloud)).includes("BIN-Q6:after the refusal") &&
          (await cloudAudit(cloud)).includes("CREATE:BIN-Q6"),
        { message: "the later bin and its entry at the endpoint" },
      );
      assert.deepEqual((await cloudAudit(cloud)).filter((a) => a.startsWith("CREATE")).sort(), [
        "CREATE:BIN-Q5",
        "CREATE:BIN-Q6",
      ]);
      assert.equal(await label(t), "SYNC FAILED (1)");

      await t.click(await t.find("#nav-super"));
      const row = "#failed-writes-body tr[data-write-id]";
      await waitFor(() => t.visible(row), { message: "the failed write in the console" });
      const cells = await t.exec(
        "return Array.from(document.querySelectorAll(arguments[0] + ' td')).map((c) => c.textContent)",
        row,
      );
      assert.equal(cells[0], "INSERT INTO Locations (id, description) VALUES (?, ?)");
      assert.equal(cells[1], '["BIN-Q5","ours"]');
      assert.match(cells[2], /UNIQUE constraint failed: Locations\.id/);
      assert.ok(cells[3].length > 0, "when it was refused");
      await t.exec("document.querySelector('.console-failed-writes').scrollIntoView(); return true;");
      await t.screenshot("outbox-failed-write-console");

      // The clash is settled at the endpoint; Retry sends the write again and it applies.
      await cloud.exec("DELETE FROM Locations WHERE id = 'BIN-Q5'");
      await t.clickText("Retry", { tag: "button" });
      await waitForLabel(t, "CLOUD SYNCED");
      assert.ok((await cloudBins(cloud)).includes("BIN-Q5:ours"));
      await waitFor(async () => (await t.textOf("#failed-writes-body")) === "No failed writes.", {
        message: "the empty list",
      });

      // A second refusal, given up with Discard: confirmed, audited, gone.
      await cloud.exec("INSERT INTO Locations (id, description) VALUES ('BIN-Q9', 'theirs')");
      await t.click(await t.find("#nav-settings"));
      await addBin(t, "BIN-Q9", "ours too");
      await waitForLabel(t, "SYNC FAILED (1)");
      await t.click(await t.find("#nav-super"));
      await waitFor(() => t.visible(row), { message: "the second failed write" });
      await t.clickText("Discard", { tag: "button" });
      assert.match(await t.answerDialog({ accept: false }), /^Discard this write\? It will never reach the cloud\./);
      assert.equal(await label(t), "SYNC FAILED (1)", "cancelled: still there");
      await t.clickText("Discard", { tag: "button" });
      await t.answerDialog();
      await waitForLabel(t, "CLOUD SYNCED");
      assert.deepEqual(
        await t.select("SELECT action, entity_type, details FROM AuditLogs WHERE action = 'DISCARD_CLOUD_WRITE'"),
        [
          {
            action: "DISCARD_CLOUD_WRITE",
            entity_type: "CloudWrite",
            details:
              "Discarded failed cloud write: INSERT INTO Locations (id, description) VALUES (?, ?) (UNIQUE constraint failed: Locations.id)",
          },
        ],
      );
      assert.deepEqual(await cloud.query("SELECT description FROM Locations WHERE id = 'BIN-Q9'"), [
        { description: "theirs" },
      ]);
    });
  } finally {
    await cloud.stop();
  }
});
