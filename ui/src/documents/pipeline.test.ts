// The pipeline with its page-side steps replaced by in-memory ones (no canvas
// or backend here) and the AI services by the journeys' fakes, which speak the
// real wire formats.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { type AiFakes, SAMPLE_INVOICE, replies, startAiFakes } from "../../../tests/e2e/fakes/ai.mjs";
import { type DocumentSteps, DocumentPipeline } from "./pipeline";
import type { OcrPage } from "./ocr.logic";
import type { OcrWord } from "./template.logic";
import { GeminiInvalidResponseError } from "./wire.logic";

const word = (text: string, x = 0, y = 0): OcrWord => ({ text, x, y, w: 50, h: 20 });
const wordsOf = (n: number): OcrWord[] => Array.from({ length: n }, (_, i) => word("w" + i, i * 60));

const unused = (name: string) => () => Promise.reject(new Error(name + " is not part of this test"));

/**
 * A page whose turns are told apart by their bytes: turning appends the angle's
 * quarter count, saving keeps the bytes by file name, and recognition answers
 * `wordsPerTurn[turn]` words for the turn a saved file holds.
 */
function pageSteps(wordsPerTurn: readonly (number | null)[], failing: Record<string, Error> = {}) {
  const saved: Array<{ name: string; bytes: number[] }> = [];
  const files = new Map<string, number[]>();
  const steps: DocumentSteps = {
    pdfToImage: unused("pdfToImage"),
    normalizeImageWidth: unused("normalizeImageWidth"),
    normalizeImageUrlWidth: unused("normalizeImageUrlWidth"),
    readBase64: unused("readBase64"),
    serviceUrls: unused("serviceUrls"),
    fetch: unused("fetch"),
    searchScanners: unused("searchScanners"),
    async rotateImage(image, angle) {
      const bytes = [...new Uint8Array(await image.arrayBuffer()), angle / 90];
      if (failing["rotate" + (bytes.length - 1)]) throw failing["rotate" + (bytes.length - 1)];
      return new Blob([new Uint8Array(bytes)]);
    },
    async saveTemp(name, bytes) {
      if (failing[name]) throw failing[name];
      saved.push({ name, bytes: [...bytes] });
      files.set("/tmp/" + name, [...bytes]);
      return "/tmp/" + name;
    },
    async recognise(path) {
      if (failing["ocr " + path]) throw failing["ocr " + path];
      const turn = (files.get(path)?.length ?? 1) - 1;
      const n = wordsPerTurn[turn];
      return n === null ? null : { width: 1500, height: 2000, words: wordsOf(n) };
    },
  };
  return { pipeline: new DocumentPipeline(steps), saved };
}

const PAGE = new Uint8Array([0xff]);

describe("reading the best of four turns", () => {
  it.each([
    ["most words wins", [3, 9, 2, 1], "/tmp/normalized_scan_1.jpg", 9],
    ["the third turn (180°)", [0, 1, 7, 2], "/tmp/normalized_scan_2.jpg", 7],
    ["equal counts: the earlier turn", [2, 5, 5, 5], "/tmp/normalized_scan_1.jpg", 5],
    ["an unreadable answer counts as no words", [null, 4, null, 1], "/tmp/normalized_scan_1.jpg", 4],
    ["no words anywhere: the unturned file", [0, null, 0, 0], "/tmp/normalized_scan.jpg", 0],
  ])("%s", async (_name, counts, path, words) => {
    const { pipeline } = pageSteps(counts);
    const heard: string[] = [];
    const best = await pipeline.readBestTurn(PAGE, (p) => heard.push(p));
    expect(best.path).toBe(path);
    expect(best.page.words).toHaveLength(words);
    expect(heard).toEqual(["/tmp/normalized_scan.jpg"]);
  });

  it("saves each turn of the page, each a quarter turn further than the one before", async () => {
    const { pipeline, saved } = pageSteps([1, 1, 1, 1]);
    await pipeline.readBestTurn(PAGE);
    const byName = Object.fromEntries(saved.map((s) => [s.name, s.bytes]));
    expect(byName).toEqual({
      "normalized_scan.jpg": [0xff],
      "normalized_scan_0.jpg": [0xff],
      "normalized_scan_1.jpg": [0xff, 1],
      "normalized_scan_2.jpg": [0xff, 1, 1],
      "normalized_scan_3.jpg": [0xff, 1, 1, 1],
    });
  });

  it.each([
    [
      "an earlier turn's failure before a later one's",
      { "ocr /tmp/normalized_scan_1.jpg": "one", rotate3: "three" },
      "one",
    ],
    [
      "a turn's failure before a later turn that cannot be made",
      { "normalized_scan_2.jpg": "two", rotate3: "three" },
      "two",
    ],
    [
      "saving the unturned page before any turn",
      { "normalized_scan.jpg": "plain", "normalized_scan_0.jpg": "zero" },
      "plain",
    ],
  ])("fails with %s, as one step after another would", async (_name, failures, message) => {
    const failing = Object.fromEntries(Object.entries(failures).map(([k, m]) => [k, new Error(m)]));
    const { pipeline } = pageSteps([1, 1, 1, 1], failing);
    await expect(pipeline.readBestTurn(PAGE)).rejects.toThrow(new RegExp(`^${message}$`));
  });
});

describe("templates", () => {
  const anchored = (anchorText: string, extra: object = {}) =>
    JSON.stringify({ anchorText, anchorRect: null, aiPrompt: "", enableAutoPushXero: false, fields: [], ...extra });
  const page: OcrPage = { width: 1500, height: 2000, words: [word("Karoo", 900, 40), word("TI-20931", 150, 10)] };
  const { pipeline } = pageSteps([]);

  it("matches the desk's template by its anchor and the queue's only among auto-push ones", () => {
    const rows = [
      { id: "a", name: "Other", fields_json: anchored("Nobody") },
      { id: "b", name: "Karoo", fields_json: anchored("karoo") },
      { id: "c", name: "Karoo push", fields_json: anchored("KAROO", { enableAutoPushXero: true }) },
    ];
    expect(pipeline.matchTemplate(page, rows)?.id).toBe("b");
    const hit = pipeline.queueReading().matchAutoPushTemplate(page.words, rows);
    expect(hit?.template).toBe(rows[2]);
    // The queue hands the model its words in reading order: top line first.
    expect(hit?.words.map((w) => w.text)).toEqual(["TI-20931", "Karoo"]);
  });

  it.each([
    [anchored("x", { aiPrompt: "Totals include VAT." }), "Totals include VAT."],
    [anchored("x"), ""],
    ["[]", ""],
    ["not json", ""],
    [null, ""],
  ])("supplier rules of %s: %j", (fieldsJson, rules) => {
    expect(pipeline.supplierRules(fieldsJson)).toBe(rules);
    expect(pipeline.queueReading().supplierRules({ fields_json: fieldsJson })).toBe(rules);
  });
});

describe("invoice extraction against the fake Gemini", () => {
  let fakes: AiFakes;
  let pipeline: DocumentPipeline;
  const words = [word("Karoo"), word("TI-20931")];

  beforeAll(async () => {
    fakes = await startAiFakes();
    pipeline = pageSteps([]).pipeline.with({
      serviceUrls: async () => ({ geminiUrl: fakes.gemini.url, openaiUrl: fakes.openai.url }),
      fetch: (url, init) => fetch(url, init),
    });
  });
  afterAll(async () => {
    await fakes.stop();
  });
  beforeEach(() => {
    fakes.gemini.requests.length = 0;
  });

  it("cleans each caller's way: the desk cuts any fence, the queue only a lower-case json one", async () => {
    fakes.gemini.reply(replies.fenced(SAMPLE_INVOICE, "JSON"));
    expect(await pipeline.extractInvoice(words, fakes.geminiKey, "", "inbound")).toEqual(SAMPLE_INVOICE);
    await expect(pipeline.queueReading().extractInvoice(words, fakes.geminiKey, "")).rejects.toThrow(SyntaxError);
    fakes.gemini.reply(replies.fenced(SAMPLE_INVOICE, "json"));
    expect(await pipeline.queueReading().extractInvoice(words, fakes.geminiKey, "")).toEqual(SAMPLE_INVOICE);
    expect(fakes.gemini.violations()).toEqual([]);
  });

  it("passes the supplier rules into the prompt", async () => {
    fakes.gemini.reply(replies.json(SAMPLE_INVOICE));
    await pipeline.extractInvoice(words, fakes.geminiKey, "Totals include VAT.", "inbound");
    expect(JSON.stringify(fakes.gemini.requests[0].body)).toContain("Totals include VAT.");
  });

  it.each([
    ["a blocked prompt", replies.blocked()],
    ["a failure status", replies.error(429, "Resource exhausted")],
  ])("%s fails the desk's request and ends the queue's page quietly", async (_name, reply) => {
    fakes.gemini.reply(reply);
    await expect(pipeline.extractInvoice(words, fakes.geminiKey, "", "inbound")).rejects.toBeInstanceOf(
      GeminiInvalidResponseError,
    );
    expect(await pipeline.queueReading().extractInvoice(words, fakes.geminiKey, "")).toBeNull();
  });
});
