// The request builders against the fake services the journeys use: both sides
// must agree on the wire format, or the journeys would test a fiction.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import {
  type AiFakes,
  SAMPLE_DETECTION,
  SAMPLE_INVOICE,
  SHORT_WORD_DETECTION,
  replies,
  startAiFakes,
} from "../../../tests/e2e/fakes/ai.mjs";
import type { OcrWord } from "./template.logic";
import { fieldDetectionAlert, parseFieldDetectionReply, placeDetectedZones } from "./detect.logic";
import { invoiceExtractionPrompt } from "./prompts.logic";
import { type FetchLike, requestFieldDetection, requestInvoiceExtraction } from "./requests";
import { GeminiInvalidResponseError, cleanInboundReply, cleanScanQueueReply, parseInvoiceReply } from "./wire.logic";

const word = (text: string, x: number, y: number, w = 80, h = 20): OcrWord => ({ text, x, y, w, h });
const page = [
  word("Karoo", 900, 40),
  word("Tile", 990, 40, 50),
  word("Traders", 1050, 40, 110),
  word("TI-20931", 150, 100, 110),
];
// The first bytes of a JPEG file (FF D8 FF E0) and a little more.
const JPEG_BASE64 = btoa(String.fromCharCode(0xff, 0xd8, 0xff, 0xe0, 0, 16, 0x4a, 0x46, 0x49, 0x46));

let fakes: AiFakes;
const fetchFn: FetchLike = fetch;

beforeAll(async () => {
  fakes = await startAiFakes();
});
afterAll(async () => {
  await fakes.stop();
});
beforeEach(() => {
  fakes.gemini.reply(replies.json(SAMPLE_INVOICE));
  fakes.openai.reply(replies.json(SAMPLE_DETECTION));
  fakes.gemini.requests.length = 0;
  fakes.openai.requests.length = 0;
});

const gemini = (over: { apiKey?: string; supplierRules?: string } = {}) =>
  requestInvoiceExtraction(fetchFn, { baseUrl: fakes.gemini.url, apiKey: fakes.geminiKey, words: page, ...over });
const openai = (over: { apiKey?: string } = {}) =>
  requestFieldDetection(fetchFn, {
    baseUrl: fakes.openai.url,
    apiKey: fakes.openaiKey,
    jpegBase64: JPEG_BASE64,
    wordTexts: page.map((w) => w.text),
    ...over,
  });

describe("invoice extraction against the fake Gemini", () => {
  it("sends the prompt in the expected wire format and reads the reply", async () => {
    const text = await gemini({ supplierRules: "Totals include VAT." });
    expect(parseInvoiceReply(cleanInboundReply(text))).toEqual(SAMPLE_INVOICE);
    expect(fakes.gemini.violations()).toEqual([]);
    const [req] = fakes.gemini.requests;
    expect(req.query.get("key")).toBe(fakes.geminiKey);
    expect((req.body as { contents: { parts: { text: string }[] }[] }).contents[0].parts[0].text).toBe(
      invoiceExtractionPrompt(page, "Totals include VAT."),
    );
  });

  it("accepts an upper-case fence on the inbound desk and refuses it on the scan queue", async () => {
    fakes.gemini.reply(replies.fenced(SAMPLE_INVOICE, "JSON"));
    const text = await gemini();
    expect(parseInvoiceReply(cleanInboundReply(text))).toEqual(SAMPLE_INVOICE);
    expect(() => parseInvoiceReply(cleanScanQueueReply(text))).toThrow(SyntaxError);
  });

  it("lets the scan queue read a lower-case fence", async () => {
    fakes.gemini.reply(replies.fenced(SAMPLE_INVOICE, "json"));
    expect(parseInvoiceReply(cleanScanQueueReply(await gemini()))).toEqual(SAMPLE_INVOICE);
  });

  it.each([
    [
      "an HTTP 400",
      replies.error(400, "Request contains an invalid argument."),
      "Request contains an invalid argument.",
    ],
    ["a reply without candidates", replies.blocked(), '"blockReason":"SAFETY"'],
  ])("fails on %s with the body in the message", async (_what, reply, inBody) => {
    fakes.gemini.reply(reply);
    const err = await gemini().catch((e: unknown) => e);
    expect(err).toBeInstanceOf(GeminiInvalidResponseError);
    expect((err as Error).message).toMatch(/^Invalid response from Gemini API: \{/);
    expect((err as Error).message).toContain(inBody);
  });

  it("is refused with a wrong key, which never appears in the message", async () => {
    const err = (await gemini({ apiKey: "wrong-key-123" }).catch((e: unknown) => e)) as Error;
    expect(err.message).toContain("API key not valid");
    expect(err.message).not.toContain("wrong-key-123");
  });
});

describe("field detection against the fake OpenAI", () => {
  it("sends the prompt and image in the expected wire format and places zones", async () => {
    const reply = parseFieldDetectionReply(await openai());
    expect(fakes.openai.violations()).toEqual([]);
    expect(fakes.openai.requests[0].headers.authorization).toBe("Bearer " + fakes.openaiKey);
    const zones = placeDetectedZones(reply.fields, page, 1);
    expect(zones.map((z) => z.name)).toEqual(["Invoice Number", "Supplier Name"]);
    expect(zones[1].rect).toEqual({ x: 895, y: 35, w: 270, h: 30 });
  });

  it("fails with the service's message on an HTTP 400", async () => {
    fakes.openai.reply(replies.error(400, "Invalid image data"));
    await expect(openai()).rejects.toThrow(new Error("Invalid image data"));
  });

  it("fails with the service's message on a wrong key", async () => {
    await expect(openai({ apiKey: "sk-wrong" })).rejects.toThrow(/^Incorrect API key provided/);
  });

  it("places no zone for a reply of short words and says what it read", async () => {
    fakes.openai.reply(replies.json(SHORT_WORD_DETECTION));
    const reply = parseFieldDetectionReply(await openai());
    const zones = placeDetectedZones(reply.fields, [...page, word("A1", 10, 10), word("R", 10, 40)], 1);
    expect(zones).toEqual([]);
    expect(fieldDetectionAlert(zones, reply.fields)).toContain('"Invoice Number": "A1"');
  });

  it("reads a lower-case fenced reply despite the prompt asking for raw JSON", async () => {
    fakes.openai.reply(replies.fenced(SAMPLE_DETECTION, "json"));
    expect(parseFieldDetectionReply(await openai())).toEqual(SAMPLE_DETECTION);
  });
});

describe("the fakes' own checks", () => {
  it("refuse a request that breaks the wire format, naming what is wrong", async () => {
    const res = await fetch(fakes.openai.url + "/v1/chat/completions", {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: "Bearer " + fakes.openaiKey },
      body: JSON.stringify({ model: "gpt-4o", messages: [], temperature: 0.2 }),
    });
    expect(res.status).toBe(400);
    const body = (await res.json()) as { error: { message: string } };
    expect(body.error.message).toContain("model gpt-4o, expected gpt-4o-mini");
    expect(body.error.message).toContain("temperature 0.2, expected 0.1");
    expect(fakes.openai.violations()).toHaveLength(3);
  });

  it("answer a browser preflight with CORS headers", async () => {
    const res = await fetch(fakes.gemini.url + "/v1beta/models/x:generateContent", {
      method: "OPTIONS",
      headers: { Origin: "app://localhost", "Access-Control-Request-Method": "POST" },
    });
    expect(res.status).toBe(204);
    expect(res.headers.get("access-control-allow-origin")).toBe("app://localhost");
    expect(fakes.gemini.requests).toHaveLength(0);
  });
});
