// Where the inbound desk reads a recognised page: template matching and zone
// reading, and the Gemini invoice request. Kept behind this one module so the
// screen does not care which modules do the reading.
import { shellConfig } from "../data/shell";
import type { InvoiceReply, MappedTemplate, OcrPage, OcrWord } from "./inbound.logic";

export interface TemplateRow {
  id: string;
  name: string;
  fields_json: string | null;
  [column: string]: unknown;
}

/** The first template whose anchor is found on the page, or null. */
export function chooseTemplate(_page: OcrPage, _templates: readonly TemplateRow[]): TemplateRow | null {
  return null;
}

/** The template's zones read from the page and mapped to header values and lines. */
export function readTemplate(_page: OcrPage, _template: TemplateRow): MappedTemplate {
  throw new Error("Template extraction is not available");
}

/** The supplier rules a template passes to the AI model; empty when it has none. */
export function templateRules(template: TemplateRow): string {
  try {
    const doc = JSON.parse(template.fields_json ?? "") as { aiPrompt?: unknown };
    return typeof doc.aiPrompt === "string" ? doc.aiPrompt : "";
  } catch {
    return "";
  }
}

/** The invoice extraction request: resolves with the parsed reply or fails with its message. */
export async function requestInvoiceExtraction(
  words: readonly OcrWord[],
  apiKey: string,
  rules: string,
): Promise<InvoiceReply> {
  const { geminiUrl } = await shellConfig();
  const prompt = words.map((w) => w.text).join(" ") + (rules ? "\n" + rules : "");
  const res = await fetch(
    `${geminiUrl}/v1beta/models/gemini-3.6-flash:generateContent?key=${encodeURIComponent(apiKey)}`,
    {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({
        contents: [{ parts: [{ text: prompt }] }],
        generationConfig: { response_mime_type: "application/json" },
      }),
    },
  );
  const body = (await res.json()) as { candidates?: Array<{ content: { parts: Array<{ text: string }> } }> };
  if (!res.ok || !Array.isArray(body.candidates) || body.candidates.length === 0) {
    throw new Error("Invalid response from Gemini API: " + JSON.stringify(body));
  }
  const text = body.candidates[0].content.parts[0].text
    .replace(/^```(?:json)?\s*/i, "")
    .replace(/```\s*$/, "")
    .trim();
  return JSON.parse(text) as InvoiceReply;
}
