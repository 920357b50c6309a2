import { describe, expect, it } from "vitest";
import type { OcrWord } from "./template.logic";
import detectionGolden from "./fixtures/field_detection_prompt.txt?raw";
import withRulesGolden from "./fixtures/invoice_prompt_with_rules.txt?raw";
import withoutRulesGolden from "./fixtures/invoice_prompt_without_rules.txt?raw";
import { fieldDetectionPrompt, invoiceExtractionPrompt } from "./prompts.logic";

const word = (text: string, x: number, y: number, w: number, h: number): OcrWord => ({ text, x, y, w, h });

// Laid out as "TAX INVOICE" (12 px gap), "Karoo  Tile" (24 px), "Total:" + 20 spaces + "1234,56" (240 px).
const page = [
  word("TAX", 100, 50, 60, 20),
  word("INVOICE", 172, 52, 120, 20),
  word("Karoo", 100, 120, 80, 18),
  word("Tile", 204, 121, 50, 18),
  word("Total:", 100, 300, 70, 20),
  word("1234,56", 410, 302, 90, 20),
];

const RULES = "Invoices span two pages; ignore page 2.\nThe consultant is printed as Rep.";

describe("invoiceExtractionPrompt", () => {
  it("matches the golden text with supplier rules", () => {
    expect(invoiceExtractionPrompt(page, RULES)).toBe(withRulesGolden);
  });

  it.each([undefined, null, ""])("leaves the rules lines out for %j", (rules) => {
    expect(invoiceExtractionPrompt(page, rules)).toBe(withoutRulesGolden);
  });

  it("passes the rules text unchanged and ends with the laid-out page", () => {
    const prompt = invoiceExtractionPrompt(page, "  keep  my spacing ");
    expect(prompt).toContain("\nSupplier-Specific Rules:\n  keep  my spacing \n\nExtract the following");
    expect(prompt.endsWith("Text:\nTAX INVOICE\nKaroo  Tile\nTotal:" + " ".repeat(20) + "1234,56\n")).toBe(true);
  });

  it("ends with the heading and a line break when the page has no words", () => {
    expect(invoiceExtractionPrompt([]).endsWith("}\n\nRaw 2D Spatially-Aligned OCR Text:\n")).toBe(true);
  });
});

describe("fieldDetectionPrompt", () => {
  it("matches the golden text", () => {
    expect(fieldDetectionPrompt(page.map((w) => w.text))).toBe(detectionGolden);
  });

  it("puts the word texts in OCR order, single-spaced, on their own line", () => {
    const lines = fieldDetectionPrompt(["b", "a", "c"]).split("\n");
    expect(lines).toHaveLength(29);
    expect(lines[15]).toBe("b a c");
    expect(lines[14]).toMatch(/spelling:$/);
  });
});
