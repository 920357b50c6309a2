// Receiving, dispatch and the metrics dashboard, driven through the real window:
// log in as the super-administrator, open screens from the sidebar, and type
// item codes into the focused scan field as a keyboard-wedge barcode reader does.
// Orders are set up with the inbound desk's own statements.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { test } from "node:test";

import { logInToShell as login, waitFor, waitReady, withTerminal } from "./harness.mjs";

const ENTER = "\uE007";

/** Presses the sidebar button with that label (its tooltip; the label itself narrows to an icon below 900 px). */
async function openScreen(t, label) {
  const button = await waitFor(
    async () => {
      const [id] = await t.findAll(`nav button[title=${JSON.stringify(label)}]`);
      return id && (await t.cmd("GET", `/element/${id}/displayed`)) ? id : null;
    },
    { message: `the sidebar button "${label}"` },
  );
  await t.click(button);
}

/** An order as the inbound desk generates it: the order, its lines, and the generation audit entry. */
async function createOrder(t, { id, supplier = "Acme Tiles", value = 0, bin = "BIN-A1", lines }) {
  await waitReady(t);
  await t.execute(
    "INSERT INTO MasterOrders (id, reference_number, supplier_name, status, total_value_zar) VALUES ($1, $2, $3, $4, $5)",
    [id, "REF-" + Math.floor(Math.random() * 10000), supplier, "PENDING", value],
  );
  const ids = [];
  for (const l of lines) {
    const itemId = "item-" + Math.random().toString(36).substring(2, 11);
    ids.push(itemId);
    await t.execute(
      "INSERT INTO OrderItems (id, master_order_id, sku, description, quantity_expected, unit_price_zar) VALUES ($1, $2, $3, $4, $5, $6)",
      [itemId, id, l.sku, l.desc ?? l.sku + " item", l.qty, 0],
    );
  }
  if (bin !== null) {
    await t.execute(
      "INSERT INTO AuditLogs (id, user_id, action, entity_type, entity_id, details) VALUES ($1, $2, $3, $4, $5, $6)",
      [
        "log-" + id + "-gen",
        "u-super",
        "CREATE",
        "MasterOrder",
        id,
        `Generated Master PO with ${lines.length} items. Staging Bin: ${bin}`,
      ],
    );
  }
  return ids;
}

/** A received and staged order, as receiving leaves it (quantities are per line). */
async function createStagedOrder(t, order) {
  const ids = await createOrder(t, order);
  for (const [i, l] of order.lines.entries()) {
    await t.execute("UPDATE OrderItems SET quantity_received = $1 WHERE id = $2", [l.received ?? 0, ids[i]]);
  }
  await t.execute("UPDATE MasterOrders SET status = 'STAGED' WHERE id = $1", [order.id]);
  return ids;
}

/**
 * Waits for the dialog with `expected`, answers it, and waits until that very
 * dialog has gone (a dialog queued behind it may already be showing).
 */
async function answer(t, expected, { accept = true, text } = {}) {
  const message = await waitFor(() => t.dialogMessage(), {
    message: `dialog "${expected}"`,
  });
  assert.equal(message, expected);
  await t.exec("document.getElementById('app-dialog-message').firstChild.__answered = true;");
  if (text !== undefined) {
    const input = await t.find("#app-dialog-input");
    await t.clear(input);
    if (text !== "") await t.type(input, text);
  }
  await t.click(await t.find(accept ? "#app-dialog-ok" : "#app-dialog-cancel"));
  await waitFor(
    () =>
      t.exec(
        "const d = document.getElementById('app-dialog'); const m = document.getElementById('app-dialog-message'); return !d.open || !(m.firstChild && m.firstChild.__answered);",
      ),
    { message: `dialog "${expected}" to close` },
  );
}

/** Types a code into the focused field as a reader does, after checking the focus is the scan field. */
async function scan(t, placeholder, code) {
  await waitFor(
    async () => (await t.exec("return document.activeElement && document.activeElement.placeholder")) === placeholder,
    {
      message: `focus in "${placeholder}"`,
    },
  );
  await t.typeKeys(code + ENTER);
}

const RECEIVE = "Scan item barcode here (SKU)...";
const DISPATCH = "Scan item to mark as dispatched...";

/** The rows of a table body as arrays of cell texts, plus the row's class. */
function rows(t, tbody) {
  return t.exec(
    "return Array.from(document.querySelectorAll(arguments[0] + ' tr')).map((r) => ({ cls: r.className.replace(/\\s*flash-(ok|bad)/g, ''), cells: Array.from(r.cells).map((c) => c.innerText.trim()) }));",
    tbody,
  );
}

async function waitForRows(t, tbody, predicate, message) {
  return waitFor(
    async () => {
      const r = await rows(t, tbody);
      return predicate(r) ? r : null;
    },
    { message },
  );
}

async function clickIn(t, css) {
  await t.click(await waitFor(async () => (await t.findAll(css))[0], { message: css }));
}

test("an order of two lines received in full is finalised perfectly and staged", async () => {
  await withTerminal({}, async (t) => {
    await t.setWindowSize(1280, 800);
    await login(t);
    const [a, b] = await createOrder(t, {
      id: "PO-E2E-1",
      supplier: "Acme Tiles",
      lines: [
        { sku: "SKU-A", desc: "Porcelain tile 600x600", qty: 2 },
        { sku: "SKU-B", desc: "Tile adhesive 20kg", qty: 1 },
      ],
    });
    // The list was built at login, before the order existed.
    await t.clickText("↻ Refresh", { tag: "button" });
    const card = 'article[data-order-id="PO-E2E-1"]';
    await waitFor(() => t.visible(card), { message: "the order card" });
    const cardText = await t.textOf(card);
    assert.match(cardText, /PO-E2E-1/);
    assert.match(cardText, /PENDING/);
    assert.match(cardText, /Ref: REF-\d+/);
    assert.match(cardText, /Acme Tiles/);
    assert.match(cardText, /R 0\.00/);

    await clickIn(t, `${card} .btn-primary`);
    await waitFor(() => t.visible("#verify-panel"), {
      message: "the verification panel",
    });
    assert.equal(await t.textOf("#verify-title"), "PO-E2E-1 (Acme Tiles)");
    await waitForRows(t, "#verify-items", (r) => r.length === 2, "two lines");

    await scan(t, RECEIVE, "SKU-A");
    await scan(t, RECEIVE, "  SKU-A  ");
    await scan(t, RECEIVE, "SKU-B");
    const done = await waitForRows(
      t,
      "#verify-items",
      (r) => r.every((x) => x.cls.includes("row-done")),
      "every line verified",
    );
    assert.deepEqual(
      done.map((r) => r.cells),
      [
        ["SKU-A", "Porcelain tile 600x600", "Verified", "2 / 2"],
        ["SKU-B", "Tile adhesive 20kg", "Verified", "1 / 1"],
      ],
    );
    assert.equal(await t.exec("return document.getElementById('verify-scan-input').value"), "");
    const stored = await t.select(
      "SELECT id, quantity_received FROM OrderItems WHERE master_order_id = $1 ORDER BY sku",
      ["PO-E2E-1"],
    );
    assert.deepEqual(stored, [
      { id: a, quantity_received: 2 },
      { id: b, quantity_received: 1 },
    ]);
    await t.screenshot("receiving-verified");

    await t.clickText("Finalize & Calculate Discrepancies", { tag: "button" });
    await answer(t, "All items verified successfully. Finalize PO and move to Staging?");
    await answer(t, "PO Finalized and items moved to STAGED.");
    await waitFor(async () => !(await t.visible("#verify-panel")), {
      message: "the panel to close",
    });
    await t.findByText("No pending Master Orders found.");

    const [order] = await t.select("SELECT status FROM MasterOrders WHERE id = $1", ["PO-E2E-1"]);
    assert.equal(order.status, "STAGED");
    const audit = await t.select(
      "SELECT user_id, action, entity_type, details FROM AuditLogs WHERE entity_id = $1 AND action = 'UPDATE'",
      ["PO-E2E-1"],
    );
    assert.deepEqual(audit, [
      {
        user_id: "u-super",
        action: "UPDATE",
        entity_type: "MasterOrder",
        details: "Finalized perfectly - Sent to Staging",
      },
    ]);
  });
});

test("one missing unit finalises with discrepancies, which the metrics count and list", async () => {
  await withTerminal({}, async (t) => {
    await t.setWindowSize(1280, 800);
    await createOrder(t, {
      id: "PO-E2E-2",
      supplier: "Bravo Sanitary",
      value: 1500.5,
      lines: [
        { sku: "BASIN-1", desc: "Wash basin", qty: 3 },
        { sku: "TAP-9", desc: "Mixer tap", qty: 1 },
      ],
    });
    await login(t);
    await clickIn(t, 'article[data-order-id="PO-E2E-2"] .btn-primary');
    await waitForRows(t, "#verify-items", (r) => r.length === 2, "two lines");
    assert.match(await t.textOf('article[data-order-id="PO-E2E-2"]'), /R 1500\.50/);

    await scan(t, RECEIVE, "BASIN-1");
    await scan(t, RECEIVE, "BASIN-1");
    await scan(t, RECEIVE, "TAP-9");
    await scan(t, RECEIVE, "basin-1");
    await answer(t, "Scanned item basin-1 is NOT on this PO!");
    // The field takes the focus back when the alert closes, ready for the next code.
    await scan(t, RECEIVE, "NOPE");
    await answer(t, "Scanned item NOPE is NOT on this PO!");
    const r = await waitForRows(t, "#verify-items", (x) => x[1]?.cells[3] === "1 / 1", "the tap line full");
    assert.deepEqual(r[0].cells, ["BASIN-1", "Wash basin", "Pending", "2 / 3"]);
    assert.equal(r[0].cls, "");

    await t.clickText("Finalize & Calculate Discrepancies", { tag: "button" });
    await answer(t, "Some items are missing! This will automatically generate Backorders. Proceed?", { accept: false });
    assert.ok(await t.visible("#verify-panel"), "declining keeps the panel open");
    assert.equal((await t.select("SELECT status FROM MasterOrders WHERE id = 'PO-E2E-2'"))[0].status, "PENDING");

    await t.clickText("Finalize & Calculate Discrepancies", { tag: "button" });
    await answer(t, "Some items are missing! This will automatically generate Backorders. Proceed?");
    await answer(t, "PO Finalized. Discrepancy report / Backorders generated!");
    await t.findByText("No pending Master Orders found.");
    const audit = await t.select("SELECT details FROM AuditLogs WHERE entity_id = 'PO-E2E-2' AND action = 'UPDATE'");
    assert.deepEqual(audit, [{ details: "Finalized with Discrepancies - Backorders generated" }]);

    await openScreen(t, "Local Metrics");
    // The cards are filled one query after the other and the alerts last: once the alert is drawn, all are.
    const alerts = await waitForRows(
      t,
      "#metrics-alerts",
      (x) => x.length === 1 && x[0].cells.length === 4,
      "one alert",
    );
    assert.equal(await t.textOf("#metric-discrepancies"), "1", "one discrepancy");
    assert.equal(await t.textOf("#metric-dispatched"), "0");
    const expected = await t.exec(
      "return 'R ' + (1500.5).toLocaleString(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 2 });",
    );
    assert.equal(await t.textOf("#metric-valuation"), expected, "the user's own number format");
    assert.equal(alerts[0].cls, "alert-row alert-discrepancy");
    assert.match(alerts[0].cells[0], /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}$/);
    const [{ timestamp }] = await t.select(
      "SELECT timestamp FROM AuditLogs WHERE entity_id = 'PO-E2E-2' AND action = 'UPDATE'",
    );
    assert.equal(alerts[0].cells[0], timestamp.slice(0, 16), "the stored UTC time, unconverted");
    assert.equal(alerts[0].cells[1], "u-super");
    assert.equal(alerts[0].cells[2], "MasterOrder\nPO-E2E-2");
    assert.equal(alerts[0].cells[3], "🟡 Finalized with Discrepancies - Backorders generated");
    await t.screenshot("metrics-discrepancy");
  });
});

test("a line expecting nothing is verified at once; a repeated SKU fills only its first line; the label", async () => {
  await withTerminal({}, async (t) => {
    await t.setWindowSize(1280, 800);
    await createOrder(t, {
      id: "PO-E2E-3",
      supplier: "Charlie Hardware",
      lines: [
        { sku: "ZERO", desc: "Sample board", qty: 0 },
        { sku: "DUP", desc: "Grout, first line", qty: 1 },
        { sku: "DUP", desc: "Grout, second line", qty: 2 },
      ],
    });
    await login(t);
    await t.exec(
      "window.__zpl = []; const log = console.log; console.log = (...a) => { window.__zpl.push(a.join(' ')); log(...a); };",
    );
    await clickIn(t, 'article[data-order-id="PO-E2E-3"] .btn-secondary');
    await answer(t, "Zebra Label ZPL generated for PO-E2E-3.\nSent to console buffer.");
    // Lines logged by the login that is still finishing may come first; the label block is what counts.
    assert.deepEqual(
      await t.exec("return window.__zpl.slice(window.__zpl.indexOf('--- SENDING TO ZEBRA PRINTER ---'))"),
      [
        "--- SENDING TO ZEBRA PRINTER ---",
        "\n^XA\n^PW800\n^FS\n^FT100,100^A0N,50,50^FDLarchet WMS^FS\n^FT100,180^A0N,40,40^FDMaster PO: PO-E2E-3^FS\n" +
          "^FT100,240^A0N,30,30^FDSupplier: Charlie Hardware^FS\n^FT100,320^BY3,2,100^BCN,100,Y,N,N^FDPO-E2E-3^FS\n^XZ",
        "--------------------------------",
      ],
    );

    await clickIn(t, 'article[data-order-id="PO-E2E-3"] .btn-primary');
    let r = await waitForRows(t, "#verify-items", (x) => x.length === 3, "three lines");
    assert.deepEqual(r[0], {
      cls: "row-done",
      cells: ["ZERO", "Sample board", "Verified", "0 / 0"],
    });

    await scan(t, RECEIVE, "ZERO");
    await waitFor(() => t.dialogMessage(), { message: "the refusal" });
    await t.screenshot("receiving-refused");
    await answer(t, "Item ZERO is already fully received!");
    await scan(t, RECEIVE, "DUP");
    await waitForRows(t, "#verify-items", (x) => x[1].cells[3] === "1 / 1", "the first DUP line full");
    await scan(t, RECEIVE, "DUP");
    await answer(t, "Item DUP is already fully received!");
    r = await rows(t, "#verify-items");
    assert.deepEqual(
      r.map((x) => x.cells[3]),
      ["0 / 0", "1 / 1", "0 / 2"],
    );
    const stored = await t.select(
      "SELECT description, quantity_received FROM OrderItems WHERE master_order_id = 'PO-E2E-3' AND sku = 'DUP' ORDER BY description",
    );
    assert.deepEqual(stored, [
      { description: "Grout, first line", quantity_received: 1 },
      { description: "Grout, second line", quantity_received: 0 },
    ]);

    await t.clickText("Close", { tag: "button" });
    await waitFor(async () => !(await t.visible("#verify-panel")), {
      message: "the panel to close",
    });
    assert.equal((await t.select("SELECT status FROM MasterOrders WHERE id = 'PO-E2E-3'"))[0].status, "PENDING");
  });
});

test("dispatch: oldest first with bins, scans, a damaged flag and a partial sign-off; metrics follow", async () => {
  await withTerminal({}, async (t) => {
    await t.setWindowSize(1280, 800);
    await createStagedOrder(t, {
      id: "PO-E2E-OLD",
      supplier: "Delta Doors",
      value: 820,
      bin: null,
      lines: [{ sku: "DOOR-1", qty: 1, received: 1 }],
    });
    await t.execute("UPDATE MasterOrders SET created_at = '2026-01-01 08:00:00' WHERE id = 'PO-E2E-OLD'");
    await createStagedOrder(t, {
      id: "PO-E2E-D",
      supplier: "Echo Lighting",
      value: 2000,
      bin: "BIN-A1",
      lines: [
        { sku: "LAMP-X", desc: "Pendant lamp", qty: 2, received: 2 },
        { sku: "LAMP-Y", desc: "Wall light", qty: 1, received: 1 },
        { sku: "LAMP-Z", desc: "Back-ordered spot", qty: 1, received: 0 },
      ],
    });
    await login(t);
    await openScreen(t, "Outbound Dispatch");
    await waitFor(async () => (await t.findAll("#staged-orders-grid article")).length === 2, { message: "two cards" });
    const cards = await t.exec(
      "return Array.from(document.querySelectorAll('#staged-orders-grid article')).map((a) => a.innerText.replace(/\\s+/g, ' ').trim());",
    );
    assert.match(cards[0], /^PO-E2E-OLD READY Ref: REF-\d+ Bin: UNASSIGNED Start Dispatch$/);
    assert.match(cards[1], /^PO-E2E-D READY Ref: REF-\d+ Bin: BIN-A1 Start Dispatch$/);

    await clickIn(t, 'article[data-order-id="PO-E2E-D"] button');
    await waitFor(() => t.visible("#dispatch-panel"), {
      message: "the dispatch panel",
    });
    assert.equal(await t.textOf("#dispatch-title"), "PO-E2E-D (Echo Lighting)");
    assert.equal(
      await t.exec("return document.querySelector('#dispatch-panel .panel-subtitle').textContent"),
      "Staging Bin: BIN-A1",
    );
    let r = await waitForRows(t, "#dispatch-items", (x) => x.length === 2, "the two received items");
    assert.deepEqual(
      r.map((x) => x.cells),
      [
        ["LAMP-X", "Pendant lamp", "Pending Scan", "0 / 2", "Mark Damaged"],
        ["LAMP-Y", "Wall light", "Pending Scan", "0 / 1", "Mark Damaged"],
      ],
    );

    // Every accepted scan flashes its row green, every refused one red (the row, or the field when no row shows).
    await t.exec(`window.__flashes = [];
      new MutationObserver((ms) => { for (const el of new Set(ms.map((m) => m.target))) { const c = el.classList;
        if (c.contains("flash-ok") || c.contains("flash-bad")) window.__flashes.push([c.contains("flash-ok") ? "ok" : "bad", el.cells ? el.cells[0].textContent : el.id]); } })
        .observe(document.getElementById("dispatch-panel"), { subtree: true, attributes: true, attributeFilter: ["class"] });`);
    await scan(t, DISPATCH, "LAMP-X");
    await scan(t, DISPATCH, "LAMP-Z");
    await answer(t, "Item LAMP-Z is already fully loaded!");
    await scan(t, DISPATCH, "LAMP-Q");
    await answer(t, "Scanned item LAMP-Q is NOT on this PO!");
    await scan(t, DISPATCH, "LAMP-Y");
    r = await waitForRows(t, "#dispatch-items", (x) => x[1].cells[3] === "1 / 1", "the wall light loaded");
    assert.deepEqual(r[0], {
      cls: "",
      cells: ["LAMP-X", "Pendant lamp", "Pending Scan", "1 / 2", "Mark Damaged"],
    });
    assert.deepEqual(r[1], {
      cls: "row-done",
      cells: ["LAMP-Y", "Wall light", "Loaded", "1 / 1", "Mark Damaged"],
    });
    assert.deepEqual(await t.exec("return window.__flashes"), [
      ["ok", "LAMP-X"],
      ["bad", "dispatch-scan-input"],
      ["bad", "dispatch-scan-input"],
      ["ok", "LAMP-Y"],
    ]);

    await clickIn(t, "#dispatch-items tr:nth-child(1) .btn-danger");
    await answer(t, "Mark 1 unit of LAMP-X as DAMAGED? This will flag it in the system.");
    await answer(t, "LAMP-X flagged as DAMAGED. Quality control alerted.");
    const damage = await t.select(
      "SELECT a.user_id, a.action, a.entity_type, a.details, i.sku FROM AuditLogs a JOIN OrderItems i ON i.id = a.entity_id WHERE a.entity_type = 'OrderItem'",
    );
    assert.deepEqual(damage, [
      {
        user_id: "u-super",
        action: "UPDATE",
        entity_type: "OrderItem",
        details: "Item marked as DAMAGED during dispatch: LAMP-X",
        sku: "LAMP-X",
      },
    ]);
    assert.deepEqual(
      (await rows(t, "#dispatch-items")).map((x) => x.cells[3]),
      ["1 / 2", "1 / 1"],
      "no count changes",
    );
    await t.screenshot("dispatch-panel");

    await t.clickText("Sign & Finalize Dispatch", { tag: "button" });
    await answer(t, "Warning: Not all physically received items have been loaded! Proceed with PARTIAL DISPATCH?");
    await waitFor(() => t.dialogMessage(), { message: "the PIN dialog" });
    assert.equal(await t.exec("return document.getElementById('app-dialog-input').type"), "password");
    await answer(t, "Installer Liability Sign-off.\nEnter your Installer PIN to confirm receipt of these goods:", {
      text: "7788",
    });
    await answer(t, "PO PO-E2E-D successfully DISPATCHED! Installer signed off.");
    await waitFor(async () => !(await t.visible("#dispatch-panel")), {
      message: "the panel to close",
    });
    await waitFor(
      async () =>
        (await t.findAll('#staged-orders-grid article[data-order-id="PO-E2E-D"]')).length === 0 &&
        (await t.findAll('#staged-orders-grid article[data-order-id="PO-E2E-OLD"]')).length === 1,
      { message: "the dispatched order to leave the list" },
    );

    assert.equal((await t.select("SELECT status FROM MasterOrders WHERE id = 'PO-E2E-D'"))[0].status, "DISPATCHED");
    const digest = crypto.createHash("sha256").update("7788").digest("hex");
    const signed = await t.select(
      "SELECT user_id, action, entity_type, details FROM AuditLogs WHERE entity_id = 'PO-E2E-D' AND details LIKE 'Order Dispatched%'",
    );
    assert.deepEqual(signed, [
      {
        user_id: "u-super",
        action: "UPDATE",
        entity_type: "MasterOrder",
        details: "Order Dispatched. Installer ID/PIN: " + digest,
      },
    ]);
    const counts = await t.select(
      "SELECT SUM(quantity_dispatched) AS n FROM OrderItems WHERE master_order_id = 'PO-E2E-D'",
    );
    assert.equal(counts[0].n, 0, "dispatch never stores its counts");

    await openScreen(t, "Local Metrics");
    // The alerts are drawn after the three cards.
    const alerts = await waitForRows(
      t,
      "#metrics-alerts",
      (x) => x.length === 1 && x[0].cells.length === 4,
      "the damage alert",
    );
    assert.equal(await t.textOf("#metric-dispatched"), "1", "one dispatched order");
    assert.equal(await t.textOf("#metric-valuation"), "R 820.00", "only the staged order is valued");
    assert.equal(await t.textOf("#metric-discrepancies"), "1", "the back-ordered spot is still short");
    assert.equal(alerts[0].cls, "alert-row alert-damaged");
    assert.equal(alerts[0].cells[2].split("\n")[0], "OrderItem");
    assert.equal(alerts[0].cells[3], "🔴 Item marked as DAMAGED during dispatch: LAMP-X");
    await t.screenshot("metrics-damaged");
  });
});

test("cancelling or leaving the installer PIN empty leaves the order STAGED", async () => {
  await withTerminal({}, async (t) => {
    await createStagedOrder(t, {
      id: "PO-E2E-P",
      supplier: "Foxtrot Paint",
      lines: [{ sku: "PAINT-1", qty: 2, received: 0 }],
    });
    await login(t);
    await openScreen(t, "Outbound Dispatch");
    await clickIn(t, 'article[data-order-id="PO-E2E-P"] button');
    await waitFor(() => t.visible("#dispatch-panel"), {
      message: "the dispatch panel",
    });
    await waitFor(async () => (await rows(t, "#dispatch-items")).length === 0, {
      message: "an empty item table",
    });

    // Nothing was received, so there is nothing to warn about: the PIN is asked straight away.
    await t.clickText("Sign & Finalize Dispatch", { tag: "button" });
    const prompt = "Installer Liability Sign-off.\nEnter your Installer PIN to confirm receipt of these goods:";
    await answer(t, prompt, { accept: false });
    await answer(t, "Dispatch cancelled: Signature required.");
    await t.clickText("Sign & Finalize Dispatch", { tag: "button" });
    await answer(t, prompt, { text: "" });
    await answer(t, "Dispatch cancelled: Signature required.");

    assert.equal((await t.select("SELECT status FROM MasterOrders WHERE id = 'PO-E2E-P'"))[0].status, "STAGED");
    assert.deepEqual(await t.select("SELECT id FROM AuditLogs WHERE details LIKE 'Order Dispatched%'"), []);
    assert.ok(await t.visible("#dispatch-panel"), "the panel stays open");
    await t.screenshot("dispatch-800x600");
  });
});

test("metrics on a fresh store, and only the newest 20 of 25 alerts", async () => {
  await withTerminal({}, async (t) => {
    await login(t);
    await openScreen(t, "Local Metrics");
    await t.findByText("No recent alerts found.");
    assert.equal(await t.textOf("#metric-discrepancies"), "0");
    assert.equal(await t.textOf("#metric-dispatched"), "0");
    assert.equal(await t.textOf("#metric-valuation"), "R 0.00");

    for (let i = 1; i <= 25; i++) {
      const minute = String(i).padStart(2, "0");
      const details =
        i % 2
          ? `Item marked as DAMAGED during dispatch: SKU-${i}`
          : "Finalized with Discrepancies - Backorders generated";
      await t.execute(
        "INSERT INTO AuditLogs (id, user_id, action, entity_type, entity_id, details, timestamp) VALUES ($1, $2, $3, $4, $5, $6, $7)",
        [
          `log-alert-${i}`,
          "u-picker",
          "UPDATE",
          i % 2 ? "OrderItem" : "MasterOrder",
          `E-${i}`,
          details,
          `2026-03-04 05:${minute}:00`,
        ],
      );
    }
    // Matched by the query (LIKE ignores case) but not tinted (the tint does not).
    await t.execute(
      "INSERT INTO AuditLogs (id, user_id, action, entity_type, entity_id, details, timestamp) VALUES ($1, $2, $3, $4, $5, $6, $7)",
      [
        "log-alert-lower",
        "u-picker",
        "UPDATE",
        "OrderItem",
        "E-lower",
        "marked damaged by hand",
        "2026-03-04 06:00:00",
      ],
    );
    await t.clickText("↻ Refresh Metrics", { tag: "button" });
    const alerts = await waitForRows(t, "#metrics-alerts", (x) => x.length === 20, "twenty alert rows");
    assert.deepEqual(alerts[0], {
      cls: "alert-row alert-plain",
      cells: ["2026-03-04 06:00", "u-picker", "OrderItem\nE-lower", "⚠️ marked damaged by hand"],
    });
    assert.deepEqual(alerts[1].cells, [
      "2026-03-04 05:25",
      "u-picker",
      "OrderItem\nE-25",
      "🔴 Item marked as DAMAGED during dispatch: SKU-25",
    ]);
    assert.equal(alerts[2].cls, "alert-row alert-discrepancy");
    assert.equal(alerts[19].cells[0], "2026-03-04 05:07", "the oldest ones are left out");
    await t.screenshot("metrics-alerts-800x600");
  });
});
