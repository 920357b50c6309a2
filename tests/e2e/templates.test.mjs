// The OCR Template Builder on the real window: a rendered supplier invoice is
// uploaded, zones, table columns and the anchor region are drawn by dragging
// the mouse over the sample with WebDriver pointer actions, and the template
// goes through save, reload, load, rotation and delete, locally and at a real
// corvane-cloud endpoint.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { callHook, startCloud, tempDir, waitFor, waitReady, withTerminal } from "./harness.mjs";
import { assertRect, choose, drag, expectDialog, login, openTemplates, span, state } from "./designer-verbs.mjs";
import { buildPdf, invoicePage } from "../fixtures/e2e/documents.mjs";

let cloud;
let files;
before(async () => {
  cloud = await startCloud();
  files = tempDir("corvane-tpl-files-");
  // Scanners come from SANE's test backend only, with pages that have content.
  const sane = path.join(files, "sane");
  fs.mkdirSync(sane);
  fs.writeFileSync(path.join(sane, "dll.conf"), "test\n");
  fs.writeFileSync(path.join(sane, "test.conf"), 'number_of_devices 2\ntest-picture "Grid"\n');
  process.env.SANE_CONFIG_DIR = sane;
  fs.writeFileSync(path.join(files, "invoice.pdf"), buildPdf([invoicePage("INV-20931"), invoicePage("INV-99999")]));
  fs.writeFileSync(path.join(files, "broken.png"), "this is not an image");
});
after(async () => {
  await cloud?.stop();
});

async function upload(t, file) {
  await t.type(await t.find("#tpl-file"), path.join(files, file));
}

test("a template is drawn on an uploaded invoice, saved, reloaded, rotated and deleted", async () => {
  await withTerminal({ settings: cloud.settings }, async (t) => {
    await t.setWindowSize(1280, 1000);
    await login(t);
    await openTemplates(t);
    assert.equal(await t.textOf("#tpl-placeholder"), "Scan a sample document to begin...");
    assert.equal(await t.visible("#tpl-ai"), false);
    await waitFor(async () => (await t.textOf("#cloud-label")) === "CLOUD SYNCED", { message: "the cloud" });
    // The start-up schema pass ran before the first ping turned the indicator on.
    await callHook(t, "initCloudSchema");

    // Saving asks for a name first, then for a sample.
    await t.clickText("2. Save Template", { tag: "button" });
    await expectDialog(t, "Please enter a template name.");
    await t.type(await t.find("#tpl-name"), "  Karoo Packaging  ");
    await t.clickText("2. Save Template", { tag: "button" });
    await expectDialog(t, "Please scan a sample document first.");
    await t.clickText("1. Scan Sample", { tag: "button" });
    await expectDialog(t, "Please select a scanner in the Scanner tab first.");

    // A file that is no image fails with the decoder's words and leaves the designer usable.
    await upload(t, "broken.png");
    const failure = await waitFor(() => t.dialogMessage(), { message: "the upload failure" });
    assert.match(failure, /^Failed to process uploaded file: ./);
    await t.answerDialog();
    assert.equal(await t.textOf("#tpl-placeholder"), "Upload failed.");

    // Page 1 of the PDF, rendered and brought to 1500 px wide.
    await upload(t, "invoice.pdf");
    assert.equal(await t.textOf("#tpl-placeholder"), "Processing uploaded file...");
    await waitFor(async () => (await state(t)).hasSample, { message: "the sample", timeout: 120000 });
    let s = await state(t);
    assert.equal(s.naturalWidth, 1500);
    assert.equal(s.naturalHeight, 2123); // 1190 x 1684 at scale 2, to 1500 wide
    assert.equal(await t.visible("#tpl-placeholder"), false);
    assert.equal(await t.visible("#tpl-ai"), true);
    assert.equal(await t.exec("return document.getElementById('tpl-file').value"), "");
    assert.equal(await t.textOf("#tpl-zone-list"), "No fields defined yet.");
    await t.setWindowSize(800, 600);
    await waitFor(async () => (await t.exec("return innerWidth")) <= 800, { message: "the small window" });
    await t.execAsync("await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 300)));");
    // At this width the page itself must not scroll sideways; the sample scrolls in its card.
    assert.equal(
      await t.exec(
        "return document.querySelector('.content').scrollWidth <= document.querySelector('.content').clientWidth",
      ),
      true,
    );
    const small = await t.screenshot("designer-800x600");
    if (small) console.log(`screenshot: ${small}`);
    await t.setWindowSize(1280, 1000);

    // Zoomed out to 0.4 the whole width fits; stored rectangles stay in sample pixels.
    for (let i = 0; i < 3; i++) await t.clickText("🔍-", { tag: "button" });
    assert.equal((await state(t)).zoom, 0.4);
    assert.equal(await t.exec("return document.getElementById('tpl-canvas').getBoundingClientRect().width"), 600);

    // A zone over the invoice number line, then its bottom-right corner pulled out.
    let [a, b] = await drag(t, [130, 380], [700, 420]);
    s = await state(t);
    assert.equal(s.zones.length, 1);
    assert.match(s.zones[0].id, /^field_\d+$/);
    assert.equal(s.zones[0].name, "Consultant");
    assert.equal(s.zones[0].type, "single");
    const drawn = span(a, b);
    assertRect(s.zones[0].rect, drawn, "drawn zone");
    const [, corner] = await drag(t, [drawn.x + drawn.w, drawn.y + drawn.h], [820, 440]);
    s = await state(t);
    assert.equal(s.zones.length, 1, "a press on a corner resizes instead of drawing");
    assertRect(
      s.zones[0].rect,
      { x: drawn.x, y: drawn.y, w: corner[0] - drawn.x, h: corner[1] - drawn.y },
      "resized zone",
    );
    await choose(t, ".tpl-zone-head select", "Invoice No", 0);

    // A drag that is too small adds nothing.
    await drag(t, [1200, 1200], [1210, 1300]);
    assert.equal((await state(t)).zones.length, 1);

    // The line items as a table with two columns and a stop keyword.
    [a, b] = await drag(t, [120, 600], [1400, 840]);
    const table = span(a, b);
    await choose(t, ".tpl-type", "Multi-Line / Table", 1);
    await t.clickText("+ Draw Column", { tag: "button" });
    await t.findByText("Drawing Column (Drag on Canvas)", { tag: "button" });
    // Away from the table's corners, which a press would grab instead.
    const col1 = span(...(await drag(t, [150, 620], [420, 820])));
    await t.clickText("+ Draw Column", { tag: "button" });
    const col2 = span(...(await drag(t, [1000, 620], [1370, 820])));
    assert.equal((await state(t)).armed.kind, "zone");
    await choose(t, ".tpl-column select", "Line Item: SKU", 0);
    await choose(t, ".tpl-column select", "Line Item: Total", 1);
    await t.type(await t.findByPlaceholder("e.g. Total, Subtotal, Terms"), "Total");

    // The anchor text and its region.
    await t.type(await t.find("#tpl-anchor"), "Karoo Packaging");
    await t.clickText("Draw Region", { tag: "button" });
    await t.findByText("Drawing... (Drag)", { tag: "button" });
    const anchor = span(...(await drag(t, [100, 130], [1000, 200])));
    await t.findByText("Draw Region", { tag: "button" });
    await t.type(await t.find("#tpl-ai-rules"), "Prices include VAT.");
    await t.click(await t.find("#tpl-autopush"));

    s = await state(t);
    assert.equal(s.zones.length, 2);
    assertRect(s.zones[1].rect, table, "table");
    assert.deepEqual(
      s.zones[1].columns.map((c) => c.name),
      ["Line Item: SKU", "Line Item: Total"],
    );
    assertRect(s.zones[1].columns[0].rect, col1, "column 1");
    assertRect(s.zones[1].columns[1].rect, col2, "column 2");
    assert.equal(s.zones[1].stopKeywords, "Total");
    assertRect(s.anchorRect, anchor, "anchor region");
    await t.exec("document.querySelector('.tpl-stage').scrollTop = 0");
    const shot = await t.screenshot("designer-zones");
    if (shot) console.log(`screenshot: ${shot}`);

    await t.clickText("2. Save Template", { tag: "button" });
    await expectDialog(t, "Template saved successfully!");
    const saved = await state(t);
    const rows = await t.select("SELECT * FROM OcrTemplates");
    assert.equal(rows.length, 1);
    const row = rows[0];
    assert.equal(row.id, saved.editingId);
    assert.match(row.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(row.name, "Karoo Packaging");
    assert.equal(row.trigger_words, null);
    assert.equal(row.company_id, "");
    assert.match(row.background_image, /^data:image\/jpeg;base64,/);
    const doc = JSON.parse(row.fields_json);
    assert.deepEqual(Object.keys(doc), [
      "anchorText",
      "anchorRect",
      "aiPrompt",
      "enableAutoPushXero",
      "fields",
      "templateWidth",
      "templateHeight",
      "rotation",
    ]);
    assert.deepEqual(
      { ...doc, fields: undefined, anchorRect: undefined },
      {
        anchorText: "Karoo Packaging",
        aiPrompt: "Prices include VAT.",
        enableAutoPushXero: true,
        templateWidth: 1500,
        templateHeight: 2123,
        rotation: 0,
        fields: undefined,
        anchorRect: undefined,
      },
    );
    assert.deepEqual(doc.fields, saved.zones);
    // Mirrored through the outbox, a moment after the local save.
    const [cloudRow] = await waitFor(
      async () => {
        const rows = await cloud.query("SELECT id, name, fields_json FROM OcrTemplates");
        return rows.length > 0 && rows;
      },
      { message: "the template at the endpoint" },
    );
    assert.deepEqual(cloudRow, { id: row.id, name: row.name, fields_json: row.fields_json });

    // Another bound terminal on the same endpoint has the template after its next ping.
    await withTerminal({ settings: cloud.settings }, async (other) => {
      await waitReady(other);
      await other.execute(
        "INSERT OR REPLACE INTO SystemSettings (key, value) VALUES ('terminal_warehouse_id', 'WH-1')",
      );
      await other.exec("window.__beforeReload = true; setTimeout(() => location.reload(), 0); return true;");
      await waitFor(
        async () =>
          (await other.exec("return !window.__beforeReload && document.body.dataset.ready === 'true'")) === true,
        { message: "the bound terminal to start", timeout: 60000 },
      );
      await callHook(other, "cloudPing");
      await login(other);
      await openTemplates(other);
      // The list is filled after the scanner search that the screen starts first.
      await waitFor(async () => (await other.findAll("#tpl-list option")).length === 2, {
        message: "the template list",
      });
      await choose(other, "#tpl-list", "Karoo Packaging");
      await waitFor(async () => (await state(other)).hasSample, { message: "the pulled template's sample" });
      const pulled = await state(other);
      assert.deepEqual(pulled.zones, saved.zones);
      assert.deepEqual(pulled.anchorRect, saved.anchorRect);
      assert.equal(pulled.editingId, row.id);
    });

    // After a reload the template comes back from the list with the same zones.
    await t.cmd("POST", "/refresh", {});
    await t.waitForPage();
    await login(t);
    await openTemplates(t);
    await waitFor(async () => (await t.findAll("#tpl-list option")).length === 2, { message: "the template list" });
    await choose(t, "#tpl-list", "Karoo Packaging");
    await waitFor(async () => (await state(t)).hasSample, { message: "the template's sample" });
    s = await state(t);
    assert.equal(s.editingId, row.id);
    assert.deepEqual(s.zones, saved.zones);
    assert.deepEqual(s.anchorRect, saved.anchorRect);
    assert.equal(await t.exec("return document.getElementById('tpl-name').value"), "Karoo Packaging");
    assert.equal(await t.exec("return document.getElementById('tpl-anchor').value"), "Karoo Packaging");
    assert.equal(await t.exec("return document.getElementById('tpl-autopush').checked"), true);
    assert.equal(await t.exec("return document.querySelector('.tpl-stop input').value"), "Total");
    assert.deepEqual(
      await t.exec(
        "return [...document.querySelectorAll('#tpl-zone-list select')].map((s) => s.options[s.selectedIndex].text)",
      ),
      ["Invoice No", "Single-Line Text", "Consultant", "Multi-Line / Table", "Line Item: SKU", "Line Item: Total"],
    );
    assert.equal(await t.visible("#tpl-delete"), true);
    assert.equal(await t.visible("#tpl-ai"), false, "a load does not reveal the AI button");

    // Saving again updates the same row here and at the endpoint.
    await t.clear(await t.find("#tpl-name"));
    await t.type(await t.find("#tpl-name"), "Karoo Packaging v2");
    await t.clickText("2. Save Template", { tag: "button" });
    await expectDialog(t, "Template updated successfully!");
    assert.deepEqual(
      (await t.select("SELECT id, name FROM OcrTemplates")).map((r) => [r.id, r.name]),
      [[row.id, "Karoo Packaging v2"]],
    );
    await waitFor(
      async () =>
        JSON.stringify((await cloud.query("SELECT id, name FROM OcrTemplates")).map((r) => [r.id, r.name])) ===
        JSON.stringify([[row.id, "Karoo Packaging v2"]]),
      { message: "the renamed template at the endpoint" },
    );

    // Four quarter turns: the zones and the anchor text go, the region stays, the size comes back.
    const before = await t.exec("return document.getElementById('tpl-image').src");
    const sizes = [];
    for (let turn = 1; turn <= 4; turn++) {
      await t.clickText("Rotate 90°", { tag: "button" });
      await waitFor(async () => (await state(t)).rotation === (turn * 90) % 360, { message: `turn ${turn}` });
      s = await state(t);
      sizes.push([s.naturalWidth, s.naturalHeight]);
      assert.deepEqual(s.zones, []);
      assert.deepEqual(s.anchorRect, saved.anchorRect);
    }
    assert.deepEqual(sizes, [
      [2123, 1500],
      [1500, 2123],
      [2123, 1500],
      [1500, 2123],
    ]);
    assert.equal(await t.exec("return document.getElementById('tpl-anchor').value"), "");
    assert.equal(await t.textOf("#tpl-zone-list"), "No fields defined yet.");
    assert.notEqual(await t.exec("return document.getElementById('tpl-image').src"), before, "re-encoded");

    // Deleting: confirmed, gone here and at the endpoint, the placeholder is back.
    await t.clickText("Delete", { tag: "button" });
    await expectDialog(t, "Are you sure you want to delete this template?");
    await expectDialog(t, "Template deleted successfully!");
    assert.equal(await t.textOf("#tpl-placeholder"), "Upload or Scan a sample document to start defining fields.");
    assert.equal(await t.visible("#tpl-placeholder"), true);
    assert.equal(await t.visible("#tpl-frame"), false);
    assert.equal(await t.exec("return document.getElementById('tpl-name').value"), "");
    assert.deepEqual(await t.select("SELECT id FROM OcrTemplates"), []);
    await waitFor(async () => (await cloud.query("SELECT id FROM OcrTemplates")).length === 0, {
      message: "the template gone at the endpoint",
    });
    // The list is read again after the alert has gone; until then it still names the template.
    await waitFor(
      async () =>
        JSON.stringify(await t.exec("return [...document.querySelectorAll('#tpl-list option')].map((o) => o.text)")) ===
        JSON.stringify(["Load an existing template..."]),
      { message: "the template list without the deleted template" },
    );
    s = await state(t);
    assert.equal(s.editingId, null);
    assert.equal(s.hasSample, false);
  });
});

test("a sample scanned on the test scanner becomes the sample at 1500 px", async () => {
  await withTerminal({}, async (t) => {
    await t.setWindowSize(1280, 1000);
    await login(t);
    await openTemplates(t);
    await waitFor(
      async () =>
        JSON.stringify(
          await t.exec("return [...document.querySelectorAll('#tpl-scanner option')].map((o) => o.text)"),
        ) === JSON.stringify(["Select a scanner...", "Noname frontend-tester", "Noname frontend-tester"]),
      { message: "the scanner list", timeout: 30000 },
    );
    await choose(t, "#tpl-scanner", "Noname frontend-tester");
    await t.clickText("1. Scan Sample", { tag: "button" });
    assert.equal(await t.textOf("#tpl-placeholder"), "Scanning sample document...");
    assert.equal(await t.exec("return document.getElementById('tpl-scan').disabled"), true);
    await waitFor(async () => (await state(t)).hasSample, {
      message: "the scanned sample",
      timeout: 180000,
      interval: 500,
    });
    await waitFor(async () => (await t.textOf("#tpl-placeholder")) === "Ready to define fields.", {
      message: "the scan to finish",
    });
    const s = await state(t);
    assert.equal(s.naturalWidth, 1500);
    assert.equal(s.zoom, 1);
    assert.equal(s.rotation, 0);
    assert.equal(await t.visible("#tpl-ai"), true);
    assert.equal(await t.exec("return document.getElementById('tpl-scan').disabled"), false);

    // Leaving and coming back keeps the sample and does not ask for the scanners again.
    await t.click(await t.find('nav button[title="Local Metrics"]'));
    await openTemplates(t);
    assert.equal((await state(t)).hasSample, true);
    assert.equal(await t.exec("return document.getElementById('tpl-scanner').value"), "Noname frontend-tester");
  });
});
