// "🪄 Auto-Detect Fields (AI)" on the real window against the fake OpenAI
// service: the sample is recognised by the real OCR command, the request goes
// over loopback in the real wire format, and zones land around the words the
// reply names.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { tempDir, waitFor, withTerminal } from "./harness.mjs";
import { expectDialog, login, openTemplates, state } from "./designer-verbs.mjs";
import { SHORT_WORD_DETECTION, replies, startAiFakes } from "./fakes/ai.mjs";
import { buildPdf, invoicePage } from "../fixtures/e2e/documents.mjs";

const BUTTON = "🪄 Auto-Detect Fields (AI)";
const DETECTED = {
  anchorText: "Karoo Packaging Supplies",
  fields: {
    "Invoice Number": "INV-20931",
    "Order Details": "PO88231",
    Date: "2026-12-01",
    "Supplier Name": "Karoo Packaging Supplies (Pty) Ltd",
    "Grand Total": "R 3916.00",
  },
};
// Lines of the rendered invoice, by their place in invoicePage: A4 text at 14 pt
// with 22.4 pt leading from 72 pt, drawn at scale 2 and brought to 1500 px.
const baseline = (line) => ((72 + 22.4 * line) * 2 * 1500) / 1190;
const LINES = { "Supplier Name": 0, "Invoice Number": 4, "Order Details": 5, Date: 6, "Grand Total": 13 };

let ai;
let files;
before(async () => {
  ai = await startAiFakes();
  files = tempDir("corvane-tpl-ai-");
  fs.writeFileSync(path.join(files, "invoice.pdf"), buildPdf([invoicePage("INV-20931")]));
});
after(async () => {
  await ai?.stop();
});

async function detect(t) {
  await t.clickText(BUTTON, { tag: "button" });
}

test("auto-detect places zones around the values the model read, and reports its failures", async () => {
  await withTerminal({ settings: ai.settings }, async (t) => {
    await t.setWindowSize(1280, 1000);
    await login(t);
    await openTemplates(t);
    await t.type(await t.find("#tpl-file"), path.join(files, "invoice.pdf"));
    await waitFor(async () => (await state(t)).hasSample, { message: "the sample", timeout: 120000 });

    // Without a key nothing is sent.
    await detect(t);
    await expectDialog(t, "Please configure your OpenAI API Key in the Super Admin section first.");
    await t.execute("INSERT OR REPLACE INTO SystemSettings (key, value) VALUES ('openai_api_key', '')");
    await detect(t);
    await expectDialog(t, "Please configure your OpenAI API Key in the Super Admin section first.");
    assert.equal(ai.openai.requests.length, 0);

    // Stored as the console stores it, sealed; the request must still carry the key itself.
    const sealed = await t.invoke("protect_setting", { key: "openai_api_key", value: ai.openaiKey });
    assert.ok(sealed.ok && !sealed.value.includes(ai.openaiKey), JSON.stringify(sealed));
    await t.execute("INSERT OR REPLACE INTO SystemSettings (key, value) VALUES ('openai_api_key', $1)", [sealed.value]);
    ai.openai.reply(replies.fenced(DETECTED, "json"));
    await detect(t);
    await waitFor(
      async () =>
        (await t.exec("const b = document.getElementById('tpl-ai'); return b.disabled && b.textContent")) ===
        "🪄 Analyzing document...",
      { message: "the busy button", interval: 20 },
    );
    await expectDialog(
      t,
      "AI has detected the fields and applied them to the canvas. Please review, adjust, and save the template!",
    );
    assert.equal(
      await t.exec("const b = document.getElementById('tpl-ai'); return !b.disabled && b.textContent"),
      BUTTON,
    );

    // One request, in the wire format, with the sample and its recognised words.
    assert.equal(ai.openai.requests.length, 1);
    assert.deepEqual(ai.openai.violations(), []);
    assert.equal(ai.openai.requests[0].headers.authorization, "Bearer " + ai.openaiKey);
    const [prompt, image] = ai.openai.requests[0].body.messages[0].content;
    assert.match(prompt.text, /Invoice Number: INV-20931 Order No: PO88231/);
    assert.match(image.image_url.url, /^data:image\/jpeg;base64,\/9j\//);

    const s = await state(t);
    assert.equal(await t.exec("return document.getElementById('tpl-anchor').value"), "Karoo Packaging Supplies");
    assert.deepEqual(
      s.zones.map((z) => z.name),
      Object.keys(DETECTED.fields),
    );
    const ms = /^ai_field_(\d+)_0$/.exec(s.zones[0].id)?.[1];
    assert.ok(ms, s.zones[0].id);
    s.zones.forEach((z, n) => {
      assert.equal(z.id, `ai_field_${ms}_${n}`);
      assert.equal(z.type, "single");
      assert.deepEqual(z.columns, []);
      // The zone sits on the value's own line of the page.
      const line = baseline(LINES[z.name]);
      assert.ok(z.rect.y < line && z.rect.y + z.rect.h > line - 8, `${z.name}: ${JSON.stringify(z.rect)} vs ${line}`);
      assert.ok(z.rect.h < 60, `${z.name} spans one line: ${z.rect.h}`);
    });
    // Custom names are offered as such in the cards.
    assert.deepEqual(
      await t.exec(
        "return [...document.querySelectorAll('.tpl-zone-head select')].map((s) => s.options[s.selectedIndex].text)",
      ),
      ["Invoice Number (Custom)", "Order Details", "Date", "Supplier Name (Custom)", "Grand Total (Custom)"],
    );

    // The debug files: the cleaned reply and the placed zones; never the key.
    const work = path.join(t.home, "tmp", "larchet_wms_ocr");
    const response = fs.readFileSync(path.join(work, "ai_debug_response.txt"), "utf8");
    assert.deepEqual(JSON.parse(response), DETECTED);
    assert.ok(!response.startsWith("```"));
    const drawn = fs.readFileSync(path.join(work, "drawn_fields_debug.txt"), "utf8");
    // Indented by two spaces, zones keyed as stored (WebDriver reorders keys, so compare parsed).
    assert.match(drawn, /^\[\n {2}\{\n {4}"id": "ai_field_/);
    assert.deepEqual(JSON.parse(drawn), s.zones);
    assert.deepEqual(Object.keys(JSON.parse(drawn)[0]), ["id", "name", "type", "rect", "columns"]);
    assert.ok(fs.statSync(path.join(work, "ai_sample_scan.jpg")).size > 0);
    for (const f of fs.readdirSync(work)) {
      assert.ok(!fs.readFileSync(path.join(work, f)).includes(ai.openaiKey), `${f} holds the key`);
    }
    const shot = await t.screenshot("designer-ai-zones");
    if (shot) console.log(`screenshot: ${shot}`);

    // A refusal by the service: its message, and the zones stay.
    ai.openai.reply(replies.error(400, "Invalid image data provided."));
    await detect(t);
    await expectDialog(t, "Failed to auto-detect fields: Invalid image data provided.");
    assert.deepEqual((await state(t)).zones, s.zones);

    // Every value word is two characters or shorter: nothing to place, the values shown instead.
    ai.openai.reply(replies.json(SHORT_WORD_DETECTION));
    await detect(t);
    await expectDialog(
      t,
      "AI successfully read the fields, but couldn't physically locate them on the image! This happens if the text is rotated sideways or blurry, and the local scanner engine couldn't detect the words. The AI successfully extracted:\n\n" +
        JSON.stringify(SHORT_WORD_DETECTION.fields, null, 2),
    );
    assert.deepEqual((await state(t)).zones, []);
    assert.equal(await t.exec("return document.getElementById('tpl-anchor').value"), SHORT_WORD_DETECTION.anchorText);
    assert.equal(await t.textOf("#tpl-zone-list"), "No fields defined yet.");

    // A reply that is not JSON fails with the parser's words and, having reached no placing, changes nothing.
    ai.openai.reply(replies.text("Sorry, I cannot help with that."));
    await detect(t);
    const failure = await waitFor(() => t.dialogMessage(), { message: "the parse failure" });
    assert.match(failure, /^Failed to auto-detect fields: ./);
    await t.answerDialog();
    assert.equal(
      await t.exec("const b = document.getElementById('tpl-ai'); return !b.disabled && b.textContent"),
      BUTTON,
    );
    assert.deepEqual(ai.openai.violations(), []);
  });
});
