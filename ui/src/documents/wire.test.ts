import { describe, expect, it } from "vitest";
import {
  GeminiInvalidResponseError,
  cleanFieldDetectionReply,
  cleanInboundReply,
  cleanScanQueueReply,
  configuredKey,
  geminiRequest,
  openAiRequest,
  parseInvoiceReply,
  readGeminiReply,
  readOpenAiReply,
} from "./wire.logic";

describe("geminiRequest", () => {
  it("posts the prompt to generateContent with the key as a query parameter", () => {
    const req = geminiRequest("https://gemini.test/", "k&y=1 2", "Hello\n");
    expect(req.url).toBe("https://gemini.test/v1beta/models/gemini-3.6-flash:generateContent?key=k%26y%3D1%202");
    expect(req.method).toBe("POST");
    expect(req.headers).toEqual({ "Content-Type": "application/json" });
    expect(req.body).toBe(
      '{"contents":[{"parts":[{"text":"Hello\\n"}]}],"generationConfig":{"response_mime_type":"application/json"}}',
    );
  });

  it("keeps a path prefix of the base address", () => {
    expect(geminiRequest("http://127.0.0.1:9/proxy", "k", "p").url).toBe(
      "http://127.0.0.1:9/proxy/v1beta/models/gemini-3.6-flash:generateContent?key=k",
    );
  });
});

describe("openAiRequest", () => {
  it("posts one user message with the prompt and the JPEG at high detail, Bearer key", () => {
    const req = openAiRequest("https://openai.test", "sk-1", "Find fields", "/9j/AA==");
    expect(req.url).toBe("https://openai.test/v1/chat/completions");
    expect(req.headers).toEqual({ "Content-Type": "application/json", Authorization: "Bearer sk-1" });
    expect(req.body).toBe(
      '{"model":"gpt-4o-mini","messages":[{"role":"user","content":[{"type":"text","text":"Find fields"},' +
        '{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,/9j/AA==","detail":"high"}}]}],' +
        '"temperature":0.1}',
    );
  });
});

describe("readGeminiReply", () => {
  const reply = { candidates: [{ content: { parts: [{ text: '{"a":1}' }, { text: "ignored" }] } }] };

  it("takes the first part of the first candidate", () => {
    expect(readGeminiReply(true, reply)).toBe('{"a":1}');
  });

  it.each([
    ["a failure status", false, { error: { code: 400, message: "API key not valid." } }],
    ["no candidates", true, { candidates: [] }],
    ["no candidates member", true, { promptFeedback: { blockReason: "SAFETY" } }],
  ])("fails on %s with the body as JSON", (_what, ok, body) => {
    expect(() => readGeminiReply(ok, body)).toThrow(GeminiInvalidResponseError);
    expect(() => readGeminiReply(ok, body)).toThrow("Invalid response from Gemini API: " + JSON.stringify(body));
  });

  it("fails plainly, not as an invalid response, when the candidate has no text", () => {
    const call = () => readGeminiReply(true, { candidates: [{ finishReason: "MAX_TOKENS" }] });
    expect(call).toThrow("The Gemini reply holds no text");
    expect(call).not.toThrow(GeminiInvalidResponseError);
  });
});

describe("readOpenAiReply", () => {
  it("takes the first choice's message content", () => {
    expect(readOpenAiReply(true, { choices: [{ message: { role: "assistant", content: "{}" } }] })).toBe("{}");
  });

  it.each([
    [{ error: { message: "Incorrect API key provided: sk-1." } }, "Incorrect API key provided: sk-1."],
    [{ error: { message: "" } }, "OpenAI API Error"],
    [{ error: "rate limited" }, "OpenAI API Error"],
    [null, "OpenAI API Error"],
  ])("fails on a failure status with the service's message: %j", (body, message) => {
    expect(() => readOpenAiReply(false, body)).toThrow(new Error(message));
  });

  it("fails when a successful reply has no content", () => {
    expect(() => readOpenAiReply(true, { choices: [] })).toThrow("The OpenAI reply holds no message content");
  });
});

describe("reply clean-ups", () => {
  const json = '{"isValidInvoice":true}';

  it.each([
    [json, json],
    ["```json\n" + json + "\n```", json],
    ["```JSON\n" + json + "\n```\n", json],
    ["```Json " + json + "```", json],
    ["```\n" + json + "\n```", json],
    ["  " + json + "  \n", json],
  ])("inbound desk: %j", (text, cleaned) => {
    expect(cleanInboundReply(text)).toBe(cleaned);
  });

  it.each([
    [json, json],
    ["```json\n" + json + "\n```", "\n" + json + "\n"],
    ["```JSON\n" + json + "\n```", "```JSON\n" + json + "\n```"],
    ["```\n" + json + "\n```", "```\n" + json + "\n```"],
  ])("scan queue: %j", (text, cleaned) => {
    expect(cleanScanQueueReply(text)).toBe(cleaned);
  });

  it.each([
    [json, json],
    ["\n ```json\n" + json + "\n```\n", json],
    ["```json" + json, json],
    [json + "```", json],
    ["```JSON\n" + json + "\n```", "```JSON\n" + json],
  ])("field detection: %j", (text, cleaned) => {
    expect(cleanFieldDetectionReply(text)).toBe(cleaned);
  });

  it("lets the inbound desk read an upper-case fence that the scan queue refuses", () => {
    const fenced = "```JSON\n" + json + "\n```";
    expect(parseInvoiceReply(cleanInboundReply(fenced))).toEqual({ isValidInvoice: true });
    expect(() => parseInvoiceReply(cleanScanQueueReply(fenced))).toThrow(SyntaxError);
  });

  it("refuses replies that are JSON but not an object", () => {
    expect(() => parseInvoiceReply("[1]")).toThrow("The AI reply is not a JSON object");
    expect(() => parseInvoiceReply("null")).toThrow("The AI reply is not a JSON object");
  });
});

describe("configuredKey", () => {
  it.each([
    [[], null],
    [[{ value: "" }], null],
    [[{ value: null }], null],
    [[{ value: "AIza-1" }], "AIza-1"],
  ])("%j -> %j", (rows, key) => {
    expect(configuredKey(rows)).toBe(key);
  });
});
