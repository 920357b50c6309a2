// The two AI services as they speak on the wire: request bodies, headers and
// paths, the tests that tell a reply from a failure, and the clean-ups each
// caller applies to the model's text. Base addresses come from the
// installation (geminiUrl, openaiUrl of the shell config); keys are passed in
// by the caller, which reads them right before each request. Neither a key nor
// a URL carrying one may appear in a message or a log.

export const GEMINI_MODEL = "gemini-3.6-flash";
export const OPENAI_MODEL = "gpt-4o-mini";

/** The key from a settings read; null when the row is absent or the value empty. */
export function configuredKey(rows: readonly { value: unknown }[]): string | null {
  const v = rows[0]?.value;
  return typeof v === "string" && v !== "" ? v : null;
}

/** Everything a fetch needs; `url` may hold a key and is never logged. */
export interface HttpRequest {
  url: string;
  method: "POST";
  headers: Record<string, string>;
  body: string;
}

const joinUrl = (base: string, path: string) => base.replace(/\/+$/, "") + path;

export function geminiRequest(baseUrl: string, apiKey: string, prompt: string): HttpRequest {
  return {
    url: joinUrl(baseUrl, `/v1beta/models/${GEMINI_MODEL}:generateContent`) + `?key=${encodeURIComponent(apiKey)}`,
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({
      contents: [{ parts: [{ text: prompt }] }],
      generationConfig: { response_mime_type: "application/json" },
    }),
  };
}

export function openAiRequest(baseUrl: string, apiKey: string, prompt: string, jpegBase64: string): HttpRequest {
  return {
    url: joinUrl(baseUrl, "/v1/chat/completions"),
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: "Bearer " + apiKey },
    body: JSON.stringify({
      model: OPENAI_MODEL,
      messages: [
        {
          role: "user",
          content: [
            { type: "text", text: prompt },
            { type: "image_url", image_url: { url: "data:image/jpeg;base64," + jpegBase64, detail: "high" } },
          ],
        },
      ],
      temperature: 0.1,
    }),
  };
}

/**
 * A failure status or a reply without candidates. The scan queue lets such a
 * page go quietly; every other failure of a request is logged there.
 */
export class GeminiInvalidResponseError extends Error {
  override name = "GeminiInvalidResponseError";
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** The model's text from a Gemini reply whose body has been read as JSON. */
export function readGeminiReply(ok: boolean, body: unknown): string {
  const candidates = isRecord(body) ? body.candidates : undefined;
  if (!ok || !Array.isArray(candidates) || candidates.length === 0) {
    throw new GeminiInvalidResponseError("Invalid response from Gemini API: " + JSON.stringify(body));
  }
  const first: unknown = candidates[0];
  const content = isRecord(first) ? first.content : undefined;
  const parts = isRecord(content) ? content.parts : undefined;
  const part: unknown = Array.isArray(parts) ? parts[0] : undefined;
  const text = isRecord(part) ? part.text : undefined;
  if (typeof text !== "string") throw new Error("The Gemini reply holds no text");
  return text;
}

/**
 * The model's text from an OpenAI reply. On a failure status the body (null
 * when it was not JSON) gives the service's own message.
 */
export function readOpenAiReply(ok: boolean, body: unknown): string {
  if (!ok) {
    const error = isRecord(body) ? body.error : undefined;
    const message = isRecord(error) ? error.message : undefined;
    throw new Error(typeof message === "string" && message !== "" ? message : "OpenAI API Error");
  }
  const choices = isRecord(body) ? body.choices : undefined;
  const first: unknown = Array.isArray(choices) ? choices[0] : undefined;
  const message = isRecord(first) ? first.message : undefined;
  const content = isRecord(message) ? message.content : undefined;
  if (typeof content !== "string") throw new Error("The OpenAI reply holds no message content");
  return content;
}

/** What the invoice extraction prompt asks for. Values are as the model wrote them and unchecked. */
export interface InvoiceReply {
  isValidInvoice?: unknown;
  invoiceNo?: unknown;
  date?: unknown;
  orderNo?: unknown;
  consultant?: unknown;
  invoiceTotal?: unknown;
  items?: unknown;
}

/** One element of `items` as the prompt describes it. */
export interface InvoiceReplyItem {
  qty?: unknown;
  code?: unknown;
  description?: unknown;
  price?: unknown;
}

/** The inbound desk's clean-up: any code fence (tag in any case) around the JSON goes. */
export function cleanInboundReply(text: string): string {
  return text
    .replace(/^```(?:json)?\s*/i, "")
    .replace(/```\s*$/, "")
    .trim();
}

/** The scan queue's clean-up: only a fence opened by a lower-case json tag is cut off, by position. */
export function cleanScanQueueReply(text: string): string {
  return text.startsWith("```json") ? text.slice(7, -3) : text;
}

/** The designer's clean-up: surrounding space, then a lower-case json fence where present. */
export function cleanFieldDetectionReply(text: string): string {
  let t = text.trim();
  if (t.startsWith("```json")) t = t.slice(7);
  if (t.endsWith("```")) t = t.slice(0, -3);
  return t.trim();
}

/** Parses cleaned model text into an invoice reply; anything but a JSON object is a failure. */
export function parseInvoiceReply(cleaned: string): InvoiceReply {
  const reply: unknown = JSON.parse(cleaned);
  if (!isRecord(reply)) throw new Error("The AI reply is not a JSON object");
  return reply;
}
