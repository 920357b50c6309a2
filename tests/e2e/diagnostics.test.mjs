// Failures that change what the person believes are shown on screen and kept
// in corvane.log in the terminal's state folder: a damage flag that was not
// saved, a cloud pull that failed, and a page of the scan queue that failed.
// Each is made to happen for real (a refusing trigger in the local store, a
// table gone at the endpoint, a page whose words are missing), and the
// console's own progress lines land in the same log.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { APP_ID, callHook, logInToShell, startCloud, waitFor, waitReady, withTerminal } from "./harness.mjs";

const logFile = (t) => path.join(t.home, "state", APP_ID, "corvane.log");
const logText = (t) => (fs.existsSync(logFile(t)) ? fs.readFileSync(logFile(t), "utf8") : "");

/** Waits until corvane.log holds a line ending with `tail` after its time stamp and level. */
async function logLine(t, level, tail) {
  return waitFor(
    () =>
      logText(t)
        .split("\n")
        .find((l) => /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z /.test(l) && l.slice(25) === `${level} ${tail}`),
    {
      message: `corvane.log to hold "${level} ${tail}"; it holds:\n${logText(t)}`,
    },
  );
}

const onScreen = (t) => t.exec("const b = document.getElementById('error-log'); return b.hidden ? '' : b.innerText;");

async function answer(t, expected) {
  const message = await waitFor(() => t.dialogMessage(), {
    message: `dialog "${expected}"`,
  });
  assert.equal(message, expected);
  await t.click(await t.find("#app-dialog-ok"));
  await waitFor(async () => (await t.dialogMessage()) !== expected, {
    message: `dialog "${expected}" to close`,
  });
}

test("a damage flag that was not saved is shown and logged", async () => {
  await withTerminal({}, async (t) => {
    await t.setWindowSize(1280, 800);
    await waitReady(t);
    await t.execute(
      "INSERT INTO MasterOrders (id, reference_number, supplier_name, status, staging_bin) VALUES ('PO-DIAG', 'REF-D', 'Echo Lighting', 'STAGED', 'BIN-A1')",
    );
    await t.execute(
      "INSERT INTO OrderItems (id, master_order_id, sku, description, quantity_expected, quantity_received, unit_price_zar) VALUES ('item-d', 'PO-DIAG', 'LAMP-X', 'Pendant lamp', 2, 2, 0)",
    );
    // The store refuses the flag's audit entry, as a full disk would.
    await t.execute(
      "CREATE TRIGGER refuse_damage BEFORE INSERT ON AuditLogs WHEN NEW.entity_type = 'OrderItem' BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
    );
    await logInToShell(t);
    await t.click(await t.find('nav button[title="Outbound Dispatch"]'));
    await t.click(await waitFor(async () => (await t.findAll('article[data-order-id="PO-DIAG"] button'))[0]));
    await t.click(await waitFor(async () => (await t.findAll("#dispatch-items tr:nth-child(1) .btn-danger"))[0]));
    await answer(t, "Mark 1 unit of LAMP-X as DAMAGED? This will flag it in the system.");
    await waitFor(async () => (await onScreen(t)).includes("Failed to log damage: database or disk is full"), {
      message: "the failure on screen",
    });
    assert.equal(await t.dialogMessage(), null, "no success alert follows");
    await logLine(t, "ERROR", "Failed to log damage: database or disk is full");
  });
});

test("a cloud pull that failed is shown and logged, beside the console's progress lines", async () => {
  const cloud = await startCloud();
  try {
    await withTerminal({ settings: cloud.settings }, async (t) => {
      await waitFor(async () => (await t.textOf("#cloud-label")) === "CLOUD SYNCED", { message: "the cloud" });
      // The first ping's schema pass creates the endpoint's tables just after
      // the indicator turns; its last table marks the end of the pass.
      await waitFor(
        async () => (await cloud.request("query", "SELECT status FROM InvoiceClaims")).status === "success",
        { message: "the first ping's schema pass at the endpoint" },
      );
      // The endpoint loses its warehouse table between the ping and the console's pull.
      const gone = await cloud.request("execute", "DROP TABLE Warehouses");
      assert.equal(gone.status, "success", JSON.stringify(gone));
      await logInToShell(t);
      await t.click(await t.find("#nav-super"));
      await waitFor(async () => (await onScreen(t)).includes("Cloud pull failed, falling back to local SQLite"), {
        message: "the failed pull on screen",
      });
      await logLine(t, "INFO", "Super Admin: Pulling warehouses and companies from cloud database...");
      const warn = await waitFor(
        () =>
          logText(t)
            .split("\n")
            .find((l) => l.slice(25).startsWith("WARN Cloud pull failed, falling back to local SQLite ")),
        { message: "the failed pull in corvane.log" },
      );
      assert.match(warn, /Warehouses/, "the endpoint's reason is kept");
    });
  } finally {
    await cloud.stop();
  }
});

test("a page that failed in the scan queue is shown and logged; the queue's record is kept", async () => {
  await withTerminal({}, async (t) => {
    await waitReady(t);
    const missing = path.join(t.home, "tmp", "larchet_wms_scan_gone");
    // A batch of one page whose words were never written: the page fails, the batch goes on.
    await t.execute(
      "INSERT INTO ScanQueue (id, file_path, single_page_paths, combined_emails, single_page_emails, company_ids, subject, notes, smtp_server, smtp_port, smtp_user, smtp_pass, smtp_encryption, status) " +
        "VALUES ('b-diag', $1, $2, '[]', '[]', '[\"comp-default\"]', 'Diag', '', '', 0, '', '', 'none', 'QUEUED')",
      [path.join(missing, "document.pdf"), JSON.stringify([path.join(missing, "page_1.pdf")])],
    );
    await callHook(t, "triggerScanQueueProcessing");
    const page = path.join(missing, "page_1.pdf");
    await waitFor(async () => (await onScreen(t)).includes(`[ScanQueue] Error processing page ${page}:`), {
      message: "the failed page on screen",
    });
    const failed = await waitFor(
      () =>
        logText(t)
          .split("\n")
          .find((l) => l.slice(25).startsWith(`ERROR [ScanQueue] Error processing page ${page}: `)),
      { message: "the failed page in corvane.log" },
    );
    assert.ok(failed.length > 25 + `ERROR [ScanQueue] Error processing page ${page}: `.length, "with its reason");
    await logLine(t, "INFO", "[ScanQueue] Batch b-diag successfully completed!");
  });
});
