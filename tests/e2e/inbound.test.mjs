// The inbound desk in the real window: supplier documents (an image, one of
// them upside down, and a PDF) uploaded or dropped as a person would, read
// through the word list, a matching template or the AI model, and turned into
// a master purchase order that receiving then lists.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { tempDir, waitFor, withTerminal } from "./harness.mjs";
import {
  answer,
  chooseBin,
  drop,
  header,
  inboundState,
  lineRows,
  openInbound,
  upload,
  waitForResult,
  watchProgress,
} from "./inbound.helpers.mjs";
import { buildPdf } from "../fixtures/e2e/documents.mjs";
import { DELIVERY_NOTE, blankPng, deliveryNotePng, labelledInvoicePage } from "../fixtures/e2e/supplier-documents.mjs";

const files = tempDir("corvane-inbound-docs-");
const NOTE_UPSIDE_DOWN = path.join(files, "delivery-note-upside-down.png");
const INVOICE_PDF = path.join(files, "Karoo-Invoice.PDF");
const BLANK = path.join(files, "blank.png");

before(() => {
  fs.writeFileSync(NOTE_UPSIDE_DOWN, deliveryNotePng({ upsideDown: true }));
  fs.writeFileSync(INVOICE_PDF, buildPdf([labelledInvoicePage()]));
  fs.writeFileSync(BLANK, blankPng());
});
after(() => fs.rmSync(files, { recursive: true, force: true }));

test("an upside-down delivery note image becomes a master PO in a staging bin and appears in receiving", async () => {
  await withTerminal({}, async (t) => {
    await openInbound(t);
    assert.deepEqual(await header(t), {
      consultant: "Unknown",
      orderNo: "PENDING",
      invoiceNo: "-",
      customerRef: "-",
      orderDetails: "-",
    });
    assert.equal(await t.visible("#inbound-results"), false, "no results before the first document");

    await watchProgress(t);
    await upload(t, NOTE_UPSIDE_DOWN);
    await waitFor(() => t.visible("#inbound-progress"), {
      message: "the progress panel",
    });
    assert.equal(await t.visible("#inbound-upload-zone"), false);
    await t.findByText("Sending to Local PaddleOCR...");
    await t.screenshot("inbound-progress");
    await waitForResult(t);

    assert.deepEqual(await t.exec("return window.__steps"), [
      "Normalising image…",
      "Recognising text (4 orientations)…",
      "Extracting fields…",
    ]);
    const h = DELIVERY_NOTE.header;
    assert.deepEqual(await header(t), {
      consultant: h.consultant,
      orderNo: h.orderNo,
      invoiceNo: "-",
      customerRef: h.customerRef,
      orderDetails: "-",
    });
    // The page was read the right way up: the 180° attempt won.
    const state = await inboundState(t);
    assert.match(state.imagePath, /larchet_wms_ocr\/normalized_scan_2\.jpg$/);
    assert.equal(state.templateName, "");

    const lines = await lineRows(t);
    const descs = lines.map((l) => l[1]);
    for (const word of ["Umhlanga", "Cable", "ties", "300mm", "WP-008", "Wood"]) {
      assert.ok(descs.includes(word), `${word} among the lines: ${descs.join(" ")}`);
    }
    assert.ok(!descs.some((d) => d.includes(h.orderNo)), "the order number is not a line");
    for (const l of lines) {
      assert.match(l[0], /^EXTRACT-\d{1,3}$/);
      assert.equal(l[2], "1");
    }
    await t.screenshot("inbound-result");

    // The push goes through the backend command and shows its answer.
    const direct = await t.invoke("push_to_xero_draft_bill", {
      payload: { items: [{ sku: "OCR-SUMMARY", desc: "x", qty: 1, price: 0 }] },
    });
    await t.clickText("Push to Xero", { tag: "button" });
    if (direct.ok) await answer(t, direct.value);
    else await answer(t, "Failed to push to Xero: " + direct.error);
    assert.equal(await t.textOf("#push-xero-btn"), "Push to Xero");

    // No bin yet: the order is refused and nothing is written.
    await t.clickText("Generate Master PO", { tag: "button" });
    await answer(t, "Please select a Staging Bin from the dropdown before generating the Master PO!");
    assert.deepEqual(await t.select("SELECT id FROM MasterOrders"), []);

    await chooseBin(t, "DOCK-3");
    await t.clickText("Generate Master PO", { tag: "button" });
    await answer(t, `Master PO ${h.orderNo} generated successfully!\nAllocated to: DOCK-3`);

    const [order] = await t.select("SELECT * FROM MasterOrders WHERE id = $1", [h.orderNo]);
    assert.equal(order.supplier_name, h.consultant);
    assert.equal(order.status, "PENDING");
    assert.equal(order.total_value_zar, 0);
    assert.match(order.reference_number, /^REF-\d{1,4}$/);
    const items = await t.select(
      "SELECT sku, description, quantity_expected, unit_price_zar FROM OrderItems WHERE master_order_id = $1",
      [h.orderNo],
    );
    assert.deepEqual(
      items.map((i) => [i.sku, i.description, i.quantity_expected, i.unit_price_zar]),
      lines.map((l) => [l[0], l[1], 1, 0]),
    );
    const audit = await t.select("SELECT user_id, action, entity_type, details FROM AuditLogs WHERE entity_id = $1", [
      h.orderNo,
    ]);
    assert.deepEqual(audit, [
      {
        user_id: "u-super",
        action: "CREATE",
        entity_type: "MasterOrder",
        details: `Generated Master PO with ${lines.length} items. Staging Bin: DOCK-3`,
      },
    ]);

    assert.equal(await t.visible("#inbound-results"), false, "the results panel closes after the order");
    assert.equal(await t.exec("return document.getElementById('staging-bin-select').value"), "");
    const card = `article[data-order-id="${h.orderNo}"]`;
    await waitFor(() => t.visible(card), {
      message: "the new order in the pending list",
    });
    assert.match(await t.textOf(card), new RegExp(h.consultant));

    // The same document again: its order number exists, the store refuses it, nothing more is written.
    await upload(t, NOTE_UPSIDE_DOWN);
    await waitFor(() => t.visible("#inbound-progress"), {
      message: "the progress panel",
    });
    await waitForResult(t);
    await chooseBin(t, "DOCK-3");
    await t.clickText("Generate Master PO", { tag: "button" });
    await answer(t, /^Failed to generate Master PO:\nUNIQUE constraint failed: MasterOrders\.id/);
    const count = await t.select("SELECT count(*) AS n FROM OrderItems WHERE master_order_id = $1", [h.orderNo]);
    assert.equal(count[0].n, lines.length);
    assert.equal(await t.visible("#inbound-results"), true, "the document stays on screen after a failure");
  });
});

test("a dropped PDF invoice: labelled order number and consultant, labels and header words left out of the lines", async () => {
  await withTerminal({}, async (t) => {
    await openInbound(t);
    await drop(t, INVOICE_PDF, "application/pdf");
    assert.equal(await t.exec("return window.__highlighted"), true, "the zone lights up while a file is over it");
    await waitForResult(t);
    assert.equal(
      await t.exec("return document.getElementById('inbound-upload-zone').classList.contains('dragging')"),
      false,
    );

    const hd = await header(t);
    assert.equal(hd.orderNo, "4471882");
    assert.equal(hd.consultant, "Naledi");
    const state = await inboundState(t);
    assert.match(state.imagePath, /normalized_scan_0\.jpg$/);
    const descs = (await lineRows(t)).map((l) => l[1]);
    for (const word of ["Karoo", "Pallet", "wrap", "Carton", "Order", "No:"]) {
      assert.ok(descs.includes(word), `${word} among the lines: ${descs.join(" ")}`);
    }
    for (const excluded of ["Consultant:", "naledi", "4471882"]) {
      assert.ok(!descs.includes(excluded), `${excluded} must not be a line`);
    }
    // The PDF was saved under its name with a .jpg ending before recognition.
    const saved = await t.invoke("read_file_base64", {
      path: state.imagePath.replace(/normalized_scan_0\.jpg$/, "Karoo-Invoice.jpg"),
    });
    assert.ok(saved.ok, "the uploaded page is kept as Karoo-Invoice.jpg");
  });
});

test("a blank page gives the header defaults and no lines; a scan with no scanner chosen asks for one", async () => {
  await withTerminal({}, async (t) => {
    await openInbound(t);
    await upload(t, BLANK);
    await waitForResult(t);
    const hd = await header(t);
    assert.match(hd.orderNo, /^PO-\d{13}$/);
    assert.deepEqual(
      { ...hd, orderNo: "" },
      {
        consultant: "Unknown Consultant",
        orderNo: "",
        invoiceNo: "-",
        customerRef: "-",
        orderDetails: "-",
      },
    );
    assert.deepEqual(await lineRows(t), []);
    const state = await inboundState(t);
    assert.match(state.imagePath, /larchet_wms_ocr\/normalized_scan\.jpg$/, "no orientation won: the unturned image");

    // Nothing to write: the button does nothing, not even ask for a bin.
    await t.clickText("Generate Master PO", { tag: "button" });
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await t.dialogMessage(), null);

    // The scanner search has run; whatever it found, no scanner is chosen yet.
    await waitFor(async () => (await t.textOf("#inbound-scanner-select")) !== "Loading Scanners...", {
      timeout: 60000,
      message: "the scanner search",
    });
    await t.clickText("📠 Scan Document", { tag: "button" });
    await answer(t, "Please select a scanner from the list.");
  });
});
