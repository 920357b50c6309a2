// The inbound desk reading a delivery note through a matching OCR template and
// through the AI model (a fake Gemini speaking the real wire format), with the
// AI's alerts: no key, a failed request, a page that is not an invoice.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { tempDir, waitFor, withTerminal } from "./harness.mjs";
import { replies, SAMPLE_INVOICE, startAiFakes } from "./fakes/ai.mjs";
import {
  RECOGNITION,
  answer,
  header,
  inboundState,
  lineRows,
  openInbound,
  upload,
  uploadAndRead,
  waitForResult,
} from "./inbound.helpers.mjs";
import { DELIVERY_NOTE, deliveryNotePng } from "../fixtures/e2e/supplier-documents.mjs";

const files = tempDir("corvane-inbound-docs-");
const NOTE = path.join(files, "delivery-note.png");
const NOTE_UPSIDE_DOWN = path.join(files, "delivery-note-upside-down.png");
const TEMPLATE = "Umhlanga Hardware";
const RULES = "Quantities on this supplier's notes are in boxes of ten.";

before(() => {
  fs.writeFileSync(NOTE, deliveryNotePng());
  fs.writeFileSync(NOTE_UPSIDE_DOWN, deliveryNotePng({ upsideDown: true }));
});
after(() => fs.rmSync(files, { recursive: true, force: true }));

/** The word boxes of the upright note, as the terminal's own recognition finds them. */
async function noteWords(t) {
  const r = await t.execAsync(
    `const bytes = Array.from(Uint8Array.from(atob(args[0]), (c) => c.charCodeAt(0)));
     const filePath = await window.__SHELL__.invoke("save_temp_image", { filename: "template_sample.png", bytes });
     return JSON.parse(await window.__SHELL__.invoke("process_ocr_winrt", { filePath })).words;`,
    fs.readFileSync(NOTE).toString("base64"),
  );
  assert.ok(r.ok, r.error);
  return r.value;
}

function box(words, ...texts) {
  const hits = texts.map((text) => {
    const w = words.find((x) => x.text === text);
    assert.ok(w, `"${text}" among the recognised words: ${words.map((x) => x.text).join(" ")}`);
    return w;
  });
  const x = Math.min(...hits.map((w) => w.x)) - 6;
  const y = Math.min(...hits.map((w) => w.y)) - 6;
  const right = Math.max(...hits.map((w) => w.x + w.w)) + 6;
  const bottom = Math.max(...hits.map((w) => w.y + w.h)) + 6;
  return { x, y, w: right - x, h: bottom - y };
}

/**
 * A template as the designer saves it: anchor and anchor region on the
 * supplier's name, single zones for consultant, invoice number and date, and
 * a table whose columns start at the first item row (the printed column
 * headings lie above the header line and are skipped).
 */
async function insertTemplate(t, { aiPrompt = "" } = {}) {
  const words = await noteWords(t);
  const firstRow = box(words, "CT-300");
  const lastRow = box(words, "GL-500");
  const column = (name, x, w) => ({
    id: "col_" + name.length,
    name,
    rect: { x, y: firstRow.y, w, h: 40 },
  });
  const doc = {
    anchorText: TEMPLATE,
    anchorRect: box(words, "Umhlanga", "Hardware"),
    aiPrompt,
    enableAutoPushXero: false,
    fields: [
      {
        id: "field_1",
        name: "Consultant",
        type: "single",
        rect: box(words, "Sipho", "Dlamini"),
        columns: [],
      },
      {
        id: "field_2",
        name: "Invoice No",
        type: "single",
        rect: box(words, "INV-5521"),
        columns: [],
      },
      {
        id: "field_3",
        name: "Date",
        type: "single",
        rect: box(words, "03/12/2026"),
        columns: [],
      },
      {
        id: "field_4",
        name: "Line Items",
        type: "multi",
        rect: {
          x: 60,
          y: firstRow.y - 90,
          w: 1380,
          h: lastRow.y + lastRow.h - firstRow.y + 110,
        },
        columns: [
          column("Line Item: SKU", 80, 300),
          column("Line Item: Description", 400, 700),
          column("Line Item: Quantity", 1120, 260),
        ],
      },
    ],
    templateWidth: DELIVERY_NOTE.width,
    templateHeight: DELIVERY_NOTE.height,
    rotation: 0,
  };
  await t.execute(
    "INSERT INTO OcrTemplates (id, name, fields_json, background_image, company_id) VALUES ($1, $2, $3, $4, $5)",
    ["8c1f4a7e-2b3d-4e5f-9a6b-7c8d9e0f1a2b", TEMPLATE, JSON.stringify(doc), "", ""],
  );
}

/** Waits for the template notice; it stays 4 seconds, so it is looked for at once. */
async function seeNotice(t) {
  await waitFor(
    async () =>
      (
        await t.exec("return Array.from(document.querySelectorAll('body > .notice')).map((n) => n.textContent)")
      ).includes(`Template Selected: ${TEMPLATE}`),
    { timeout: RECOGNITION, message: "the template notice" },
  );
}

test("a delivery note through a matching template: its zones give the header and the table's rows", async () => {
  await withTerminal({}, async (t) => {
    await openInbound(t);
    await insertTemplate(t);
    await upload(t, NOTE_UPSIDE_DOWN);
    await seeNotice(t);
    await waitForResult(t);

    assert.deepEqual(await header(t), {
      consultant: "Sipho Dlamini",
      orderNo: "N/A",
      invoiceNo: "INV-5521",
      customerRef: "N/A",
      orderDetails: "N/A",
    });
    assert.deepEqual(await lineRows(t), [
      ["CT-300", "Cable ties 300mm", "25"],
      ["WP-008", "Wall plugs 8mm", "40"],
      ["GL-500", "Wood glue 500ml", "12"],
    ]);
    const state = await inboundState(t);
    assert.equal(state.templateName, TEMPLATE);
    assert.equal(state.date, "2026-12-03");
    assert.match(state.imagePath, /normalized_scan_2\.jpg$/);
    await t.screenshot("inbound-template");
    // The notice fades away after its four seconds.
    await waitFor(async () => (await t.exec("return document.querySelectorAll('body > .notice').length")) === 0, {
      timeout: 10000,
      message: "the notice to go",
    });
  });
});

test("AI Smart Extract: the model's reply, a discarded page, a failed request and a missing key", async () => {
  const ai = await startAiFakes();
  try {
    await withTerminal({ settings: ai.settings }, async (t) => {
      await openInbound(t);
      await insertTemplate(t, { aiPrompt: RULES });
      // Sealed, as the console stores it; the request below still carries the key itself.
      const sealed = await t.invoke("protect_setting", { key: "gemini_api_key", value: ai.geminiKey });
      assert.ok(sealed.ok && !sealed.value.includes(ai.geminiKey), JSON.stringify(sealed));
      await t.execute("INSERT INTO SystemSettings (key, value) VALUES ('gemini_api_key', $1)", [sealed.value]);
      await t.clickText("✨ AI Smart Extract (Template-Free)");
      assert.equal(await t.exec("return document.getElementById('inbound-ai-toggle').checked"), true);

      // A reply in an upper-case code fence: the model's values, the guessed customer reference kept.
      ai.gemini.reply(replies.fenced(SAMPLE_INVOICE, "JSON"));
      await uploadAndRead(t, NOTE);
      assert.deepEqual(await header(t), {
        consultant: "Jane Dube",
        orderNo: "ORD4411",
        invoiceNo: "TI-20931",
        customerRef: DELIVERY_NOTE.header.customerRef,
        orderDetails: "-",
      });
      assert.deepEqual(await lineRows(t), [
        ["FT-600", "Floor tile 600x600", "4"],
        ["AD-20", "Tile adhesive 20kg", "1"],
      ]);
      const state = await inboundState(t);
      assert.equal(state.templateName, "", "the AI's values are not the template's");
      assert.equal(state.invoiceTotal, 1234.56);
      assert.equal(state.date, "2026-07-20");
      assert.deepEqual(ai.gemini.violations(), []);
      assert.equal(ai.gemini.requests.length, 1);
      assert.equal(ai.gemini.requests[0].query.get("key"), ai.geminiKey);
      const prompt = ai.gemini.requests[0].body.contents[0].parts[0].text;
      assert.match(
        prompt,
        new RegExp(`Supplier-Specific Rules:\\n${RULES}\\n`),
        "the matched template's rules go along",
      );
      assert.match(prompt, /\nUmhlanga Hardware Wholesalers\n/, "the page goes as spatially laid-out lines");
      await t.screenshot("inbound-ai");

      // Not an invoice: the page is dropped, nothing is shown, the upload zone is back.
      ai.gemini.reply(replies.json({ isValidInvoice: false }));
      await upload(t, NOTE);
      await answer(
        t,
        "Page Discarded: The AI determined this page does not contain valid invoice data or is just terms & conditions.",
      );
      await waitFor(() => t.visible("#inbound-upload-zone"), {
        message: "the upload zone",
      });
      assert.equal(await t.visible("#inbound-results"), false);
      assert.equal(await t.visible("#inbound-progress"), false);
      assert.deepEqual((await inboundState(t)).lines, []);

      // The service refuses: the alert names the failure and the template reads the page instead.
      ai.gemini.reply(replies.error(429, "Resource has been exhausted"));
      await upload(t, NOTE);
      const failure = await answer(
        t,
        /^AI Extraction failed\. Falling back to templates\.\nError: Invalid response from Gemini API: /,
      );
      assert.match(failure, /Resource has been exhausted/);
      assert.ok(!failure.includes(ai.geminiKey), "the key never appears in a message");
      await waitForResult(t);
      assert.equal((await header(t)).invoiceNo, "INV-5521");
      assert.equal((await inboundState(t)).templateName, TEMPLATE);

      // No key: the user is told, the template reads the page, no request is made.
      await t.execute("DELETE FROM SystemSettings WHERE key = 'gemini_api_key'");
      await upload(t, NOTE);
      await answer(
        t,
        "AI Smart Extract is enabled, but no Gemini API Key is configured. Please add it in the Super Admin settings.",
      );
      await waitForResult(t);
      assert.equal((await lineRows(t)).length, 3);
      assert.equal(ai.gemini.requests.length, 3);
    });
  } finally {
    await ai.stop();
  }
});
