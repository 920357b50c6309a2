// Sending the two AI requests. The fetch function is a parameter so that the
// screens pass the web view's fetch and tests a fake; nothing here touches the
// bridge or the store. No time-out is set beyond the fetch's own, and nothing
// is retried.

import type { OcrWord } from "./template.logic";
import { fieldDetectionPrompt, invoiceExtractionPrompt } from "./prompts.logic";
import { type HttpRequest, geminiRequest, openAiRequest, readGeminiReply, readOpenAiReply } from "./wire.logic";

/** The part of fetch used here; the global fetch fits. */
export type FetchLike = (
  url: string,
  init: { method: string; headers: Record<string, string>; body: string },
) => Promise<{ ok: boolean; text(): Promise<string> }>;

async function send(fetchFn: FetchLike, req: HttpRequest): Promise<{ ok: boolean; text: string }> {
  const res = await fetchFn(req.url, { method: req.method, headers: req.headers, body: req.body });
  return { ok: res.ok, text: await res.text() };
}

export interface InvoiceExtractionInput {
  /** The installation's Gemini base address. */
  baseUrl: string;
  apiKey: string;
  /** In the order the caller chose: OCR order (inbound desk) or reading order (scan queue). */
  words: readonly OcrWord[];
  /** A matched template's aiPrompt; left out when empty. */
  supplierRules?: string | null;
}

/**
 * Asks Gemini to read an invoice and returns the model's text, for the caller
 * to clean up its own way. Throws GeminiInvalidResponseError on a failure
 * status or a reply without candidates, and the underlying error otherwise.
 */
export async function requestInvoiceExtraction(fetchFn: FetchLike, input: InvoiceExtractionInput): Promise<string> {
  const prompt = invoiceExtractionPrompt(input.words, input.supplierRules);
  const res = await send(fetchFn, geminiRequest(input.baseUrl, input.apiKey, prompt));
  return readGeminiReply(res.ok, JSON.parse(res.text));
}

export interface FieldDetectionInput {
  /** The installation's OpenAI base address. */
  baseUrl: string;
  apiKey: string;
  /** The sample page as JPEG, Base64 without a data-URL prefix. */
  jpegBase64: string;
  /** The recognised words' texts in OCR order. */
  wordTexts: readonly string[];
}

/**
 * Asks OpenAI for the values of the five fields on a sample page and returns
 * the model's text. A failure status throws with the service's own message.
 */
export async function requestFieldDetection(fetchFn: FetchLike, input: FieldDetectionInput): Promise<string> {
  const prompt = fieldDetectionPrompt(input.wordTexts);
  const res = await send(fetchFn, openAiRequest(input.baseUrl, input.apiKey, prompt, input.jpegBase64));
  let body: unknown;
  try {
    body = JSON.parse(res.text);
  } catch (e) {
    // A failure page that is not JSON still gets the service's generic text.
    if (!res.ok) body = null;
    else throw e;
  }
  return readOpenAiReply(res.ok, body);
}
