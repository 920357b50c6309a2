// The two prompts, line for line as the models have been tuned against.
// Changing a character changes what the models answer.

import type { OcrWord } from "./template.logic";
import { layoutSpatialText } from "./layout.logic";

const INVOICE_OPENING = ["You are a strict data extraction AI processing an invoice."];

const INVOICE_BODY = [
  "Extract the following from this raw OCR text:",
  "Invoice Number, Date, Order Number, Consultant (or Customer Ref), and Invoice Total.",
  "Also extract the list of line items, where each item has: qty (number), code (string), description (string), price (number).",
  "",
  'If the document does not seem to be a valid invoice matching these rules (e.g., it is just terms and conditions), set "isValidInvoice": false and leave the rest blank.',
  'Otherwise, set "isValidInvoice": true.',
  "",
  "Return ONLY a valid JSON object matching exactly this structure:",
  "{",
  '  "isValidInvoice": true,',
  '  "invoiceNo": "INV123",',
  '  "date": "2026-07-20",',
  '  "orderNo": "ORD456",',
  '  "consultant": "John Doe",',
  '  "invoiceTotal": 105.50,',
  '  "items": [',
  '    { "qty": 1, "code": "SKU1", "description": "Item 1", "price": 10.50 }',
  "  ]",
  "}",
  "",
  "Raw 2D Spatially-Aligned OCR Text:",
];

/**
 * The invoice extraction prompt for Gemini. Supplier rules (a template's
 * aiPrompt) are included unchanged when given and not empty.
 */
export function invoiceExtractionPrompt(words: readonly OcrWord[], supplierRules?: string | null): string {
  const rules = supplierRules ? ["Supplier-Specific Rules:", supplierRules, ""] : [];
  return [...INVOICE_OPENING, ...rules, ...INVOICE_BODY, layoutSpatialText(words)].join("\n");
}

/** The supplier named in the anchor example; any real-looking trading name in lower case serves. */
export const ANCHOR_EXAMPLE_SUPPLIER = "karoo tile traders";

const DETECTION_HEAD = [
  "You are an OCR Template Configuration AI.",
  "I have provided an image of an invoice (which may be sideways), and a raw text dump of the words on it.",
  "Your task is to extract the ACTUAL REAL TEXT VALUES for the following fields from this specific document:",
  "1. Invoice Number (or Tax Invoice No)",
  "2. Order Details (or PO Number, Ref)",
  "3. Grand Total (Total Due, Amount Due)",
  "4. Date (Invoice Date)",
  "5. Supplier Name (Vendor, Billed From)",
  "",
  `Also determine a unique "Anchor Text" string that uniquely identifies this supplier layout (e.g. "${ANCHOR_EXAMPLE_SUPPLIER}").`,
  "",
  "CRITICAL INSTRUCTIONS:",
  '- DO NOT hallucinate or invent dummy data (like "123456" or "ABC Supplies").',
  "- You MUST extract the exact characters printed on the attached document.",
  "- Here is the raw text extracted from the document to help you find the exact spelling:",
];

const DETECTION_TAIL = [
  "",
  "Output ONLY raw JSON with no markdown wrapping, in the following format:",
  "{",
  '  "anchorText": "exact text from document",',
  '  "fields": {',
  '    "Invoice Number": "exact text from document",',
  '    "Order Details": "exact text from document",',
  '    "Date": "exact text from document",',
  '    "Supplier Name": "exact text from document",',
  '    "Grand Total": "exact text from document"',
  "  }",
  "}",
  'If a field cannot be found, leave its value as an empty string "".',
];

/** The field detection prompt for OpenAI; the word texts go in OCR order, joined by single spaces. */
export function fieldDetectionPrompt(wordTexts: readonly string[]): string {
  return [...DETECTION_HEAD, wordTexts.join(" "), ...DETECTION_TAIL].join("\n");
}
