// Text recognition through the real bridge, on a page prepared the way the
// inbound desk prepares an uploaded PDF: page 1 rendered by pdf.js, brought to
// 1500 px, saved with save_temp_image, recognised with process_ocr_winrt.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { Terminal } from "./harness.mjs";
import { buildPdf, invoicePage, solidPage } from "../fixtures/e2e/documents.mjs";

const INVOICE_NUMBER = "INV-20461";

// Prepares the uploaded PDF in the page; with args[1] > 0 the page is also
// turned that many quarter turns. Returns the saved path and the parsed result.
const RECOGNISE = `
  const H = window.__CORVANE_TEST__;
  const pdf = new File([Uint8Array.from(atob(args[0]), (c) => c.charCodeAt(0))], "invoice.pdf", { type: "application/pdf" });
  let image = await H.normalizeImageWidth(await H.pdfToImage(pdf));
  for (let i = 0; i < args[1]; i++) image = await H.rotateImage(image, 90);
  const bytes = Array.from(new Uint8Array(await image.arrayBuffer()));
  const filePath = await window.__SHELL__.invoke("save_temp_image", { filename: "normalized_scan_" + args[1] + ".jpg", bytes });
  const text = await window.__SHELL__.invoke("process_ocr_winrt", { filePath });
  return { filePath, text };
`;

let t;
before(async () => {
  t = await Terminal.open();
});
after(async () => {
  await t?.close();
});

async function recognise(pdf, quarterTurns) {
  const r = await t.execAsync(RECOGNISE, pdf.toString("base64"), quarterTurns);
  assert.ok(r.ok, `recognition failed: ${r.error}`);
  assert.equal(typeof r.value.text, "string", "the command answers the page result as JSON text");
  return { ...r.value, result: JSON.parse(r.value.text) };
}

test("a rendered invoice page: its invoice number is among the recognised words, boxes on the page", async () => {
  const pdf = buildPdf([invoicePage(INVOICE_NUMBER), solidPage(595, 842, [0, 0, 0])]);
  const { result, text, filePath } = await recognise(pdf, 0);
  assert.match(filePath, /larchet_wms_ocr\/normalized_scan_0\.jpg$/);
  assert.deepEqual(Object.keys(result), ["width", "height", "words"]);
  // A4 at scale 2 is 1190 x 1684; at 1500 px wide 1684 * 1500 / 1190 = 2122.7.
  assert.deepEqual([result.width, result.height], [1500, 2123]);
  assert.ok(text.startsWith('{"width":1500, "height":2123, "words":['), text.slice(0, 60));

  const words = result.words;
  const number = words.find((w) => w.text === INVOICE_NUMBER);
  assert.ok(number, `${INVOICE_NUMBER} not among: ${words.map((w) => w.text).join(" ")}`);
  for (const w of words) {
    assert.deepEqual(Object.keys(w), ["text", "x", "y", "w", "h"]);
    assert.ok(w.x >= 0 && w.y >= 0 && w.x + w.w <= 1500 && w.y + w.h <= 2123, JSON.stringify(w));
  }
  // Its label stands just left of it on the same line; the supplier's name comes first.
  const label = words.find((w) => w.text === "Number:");
  assert.ok(
    label && label.x + label.w < number.x && Math.abs(label.y - number.y) < number.h,
    JSON.stringify([label, number]),
  );
  assert.equal(words[0].text, "Karoo");
  assert.ok(
    words.some((w) => w.text === "PO88231"),
    "the order number is read too",
  );
});

test("the same page turned a quarter turn yields far fewer words than upright", async () => {
  // The inbound desk keeps the orientation with the most words.
  const pdf = buildPdf([invoicePage(INVOICE_NUMBER)]);
  const upright = await recognise(pdf, 0);
  const turned = await recognise(pdf, 1);
  assert.deepEqual([turned.result.width, turned.result.height], [2123, 1500]);
  const n0 = upright.result.words.length;
  const n1 = turned.result.words.length;
  assert.ok(n0 >= 25 && n1 * 2 < n0, `upright ${n0} words, turned ${n1}`);
});
