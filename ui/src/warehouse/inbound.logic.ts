// The inbound desk's decisions that need neither the page nor the backend:
// the current document's reset values, the header guesses from raw text, the word-list
// fallback, the AI reply mapping, the order statements and the Xero payload.
// Pure.
import type { InvoiceReply, InvoiceReplyItem } from "../documents/wire.logic";
import type { MappedDocument } from "../documents/mapping.logic";
import type { LineItem } from "../data/bridge";
import type { OcrWord } from "../documents/template.logic";
import type { OcrPage } from "../documents/ocr.logic";
import type { PushDraftBillPayload } from "../data/bridge";

export type { OcrPage, OcrWord };

/** A document line; lines read by the AI also carry an id. */
export type InboundLine = LineItem & { id?: string };

/** The document the screen holds until the next one replaces it. */
export interface InboundDocument {
  orderNumber: string;
  invoiceNumber: string;
  consultant: string;
  customerRef: string;
  orderDetails: string;
  /** YYYY-MM-DD */
  date: string;
  invoiceTotal: number;
  /** Set only when the values came from a template's zones. */
  templateName: string;
  lines: InboundLine[];
}

export const UNKNOWN_CONSULTANT = "Unknown Consultant";
export const NO_VALUE = "-";

/** Today in UTC as YYYY-MM-DD. */
export function utcDate(now: Date): string {
  return now.toISOString().slice(0, 10);
}

/** The values every recognition starts from. */
export function resetDocument(now: Date): InboundDocument {
  return {
    orderNumber: "PO-" + now.getTime(),
    invoiceNumber: NO_VALUE,
    consultant: UNKNOWN_CONSULTANT,
    customerRef: NO_VALUE,
    orderDetails: NO_VALUE,
    date: utcDate(now),
    invoiceTotal: 0,
    templateName: "",
    lines: [],
  };
}

/** Before the first document of a run nothing has been read: no consultant, no template. */
export function initialDocument(now: Date): InboundDocument {
  return { ...resetDocument(now), consultant: "", templateName: "" };
}

/** The texts of all words in recognition order, joined by single spaces. */
export function rawText(words: readonly OcrWord[]): string {
  return words.map((w) => w.text).join(" ");
}

function escapeRegExp(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

/** "tHANDI  nkosi" -> "Thandi  Nkosi": each space-separated piece capitalised. */
function capitaliseWords(s: string): string {
  return s
    .split(" ")
    .map((p) => p.charAt(0).toUpperCase() + p.slice(1).toLowerCase())
    .join(" ");
}

export interface HeaderGuesses {
  orderNumber: string;
  consultant: string;
  customerRef: string;
}

/**
 * Order number, consultant and customer reference guessed from the raw text
 * of a page; each keeps the value of `reset` when nothing fits.
 */
export function guessHeaders(words: readonly OcrWord[], reset: HeaderGuesses): HeaderGuesses {
  const raw = rawText(words);
  const out = { ...reset };

  const code = /\b([A-Z]{3,5}[0-9]{4,8})\b/.exec(raw);
  if (code) {
    out.orderNumber = code[1].toUpperCase();
  } else {
    const labelled = /order\s*no.*?([a-zA-Z0-9]{6,15})/i.exec(raw);
    if (labelled) out.orderNumber = labelled[1].toUpperCase();
  }

  // A name written directly before the order number is taken as whoever placed it.
  const named = new RegExp("([A-Z][a-z]+(?:\\s+[A-Z][a-z]+)*)\\s+" + escapeRegExp(out.orderNumber)).exec(raw);
  if (named && named[1].trim()) {
    out.consultant = named[1].trim();
  } else {
    for (let i = 0; i < words.length; i++) {
      const text = words[i].text;
      const label = /consultant\s*:?/i.exec(text);
      if (!label) continue;
      let candidate = text.slice(label.index + label[0].length).trim();
      if (!candidate && i + 1 < words.length) candidate = words[i + 1].text.trim();
      if (candidate && !candidate.toLowerCase().includes("order no")) {
        out.consultant = capitaliseWords(candidate);
        break;
      }
    }
  }

  const ref = /\b([A-Z]\d{3,5}\s+[A-Z0-9]{3,6})\b/.exec(raw);
  if (ref) {
    out.customerRef = ref[1].trim().toUpperCase();
  } else {
    const labelled = /customer\s*ref.*?([A-Z0-9]{4,6}\s+[A-Z0-9]{3,6})/i.exec(raw);
    if (labelled) out.customerRef = labelled[1].trim().toUpperCase();
  }
  return out;
}

/**
 * Without a template every word becomes a line, except the labels and the
 * words that carry the header values already read (a generated order number
 * or the unknown consultant excludes nothing).
 */
export function wordListLines(
  words: readonly OcrWord[],
  orderNumber: string,
  consultant: string,
  random: () => number = Math.random,
): InboundLine[] {
  const realOrder = !orderNumber.startsWith("PO-");
  const realConsultant = consultant !== UNKNOWN_CONSULTANT;
  const lines: InboundLine[] = [];
  for (const w of words) {
    const lower = w.text.toLowerCase();
    if (lower.includes("order no") || lower.includes("consultant")) continue;
    if (realOrder && w.text.toUpperCase().includes(orderNumber)) continue;
    if (realConsultant && lower.includes(consultant.toLowerCase())) continue;
    lines.push({ sku: "EXTRACT-" + Math.floor(random() * 1000), desc: w.text.trim(), qty: 1, price: 0 });
  }
  return lines;
}

/** A value the model gave, as text; `fallback` when it gave nothing (or an empty text). */
const textOr = (v: unknown, fallback: string): string => (v ? String(v) : fallback);

/**
 * The document after a valid AI reply. Customer reference and order details
 * keep the guesses from the raw text; a total that is not a number reads 0.
 */
export function applyAiReply(doc: InboundDocument, reply: InvoiceReply): InboundDocument {
  const out: InboundDocument = { ...doc };
  out.invoiceNumber = textOr(reply.invoiceNo, "N/A");
  if (reply.date) out.date = String(reply.date);
  out.orderNumber = textOr(reply.orderNo, "N/A");
  out.consultant = textOr(reply.consultant, "N/A");
  if (reply.invoiceTotal !== undefined && reply.invoiceTotal !== null) {
    const total = parseFloat(String(reply.invoiceTotal));
    out.invoiceTotal = Number.isNaN(total) ? 0 : total;
  }
  if (Array.isArray(reply.items)) {
    out.lines = (reply.items as Array<InvoiceReplyItem | null>).map((raw, n) => {
      const item = raw ?? {};
      // The model's values are taken as it wrote them; only missing ones are filled.
      return {
        id: "ai-item-" + n,
        qty: (item.qty || 1) as number,
        sku: textOr(item.code, "UNKNOWN"),
        desc: textOr(item.description, "Unknown Item"),
        price: (item.price || 0) as number,
      };
    });
  }
  return out;
}

/** The document after a template: its mapped values (defaults included) replace the guesses. */
export function applyTemplate(doc: InboundDocument, templateName: string, mapped: MappedDocument): InboundDocument {
  return {
    ...doc,
    templateName,
    consultant: mapped.consultant,
    orderNumber: mapped.orderNo,
    invoiceNumber: mapped.invoiceNo,
    customerRef: mapped.customerRef,
    orderDetails: mapped.orderDetails,
    date: mapped.date,
    invoiceTotal: mapped.invoiceTotal !== undefined ? mapped.invoiceTotal : doc.invoiceTotal,
    lines: mapped.items,
  };
}

const absent = (v: string): string | null => (v === "N/A" || v === NO_VALUE ? null : v);

/**
 * The draft bill of the shown document: one summary line for the invoice
 * total, the template's name as supplier when the values came from one.
 */
export function pushPayload(
  doc: InboundDocument,
  shownConsultant: string,
  imagePath: string,
  targetCompany: string,
): PushDraftBillPayload {
  const label = shownConsultant || "Scanned Supplier";
  return {
    items: [
      {
        sku: "OCR-SUMMARY",
        desc: label + " + " + (doc.customerRef || "N/A"),
        qty: 1,
        price: doc.invoiceTotal || 0,
      },
    ],
    image_path: imagePath,
    supplier_name: doc.templateName ? doc.templateName : label,
    invoice_number: absent(doc.invoiceNumber),
    order_details: absent(doc.orderDetails),
    date: doc.date,
    target_company: targetCompany || null,
  };
}
