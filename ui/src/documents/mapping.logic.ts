// Turning what a template read into a supplier document's header and lines.
// Zone names are interpreted by the words they contain, so custom names work
// as long as they carry the right words.

import { normalizeDocumentDate, parseLocaleNumber, todayUtc } from "./numbers.logic";
import type { ResultMap } from "./template.logic";

import type { LineItem } from "../data/bridge";

/** One line of a supplier document, in the form a draft bill takes it. */
export type MappedLineItem = LineItem;

export interface MappedDocument {
  consultant: string;
  orderNo: string;
  invoiceNo: string;
  customerRef: string;
  orderDetails: string;
  /** YYYY-MM-DD when the document's date could be read, otherwise the text as read. */
  date: string;
  /** Only present when some zone named a total. */
  invoiceTotal?: number;
  items: MappedLineItem[];
}

type NameTest = (name: string) => boolean;

const has = (name: string, ...words: string[]) => words.some((w) => name.includes(w));

const HEADER_TESTS = {
  consultant: (n) => has(n, "supplier", "consultant", "name"),
  invoiceNo: (n) => n === "invoice no" || (n.includes("invoice") && !has(n, "total", "amount")),
  orderNo: (n) => n === "order no" || (n.includes("order") && !n.includes("total")),
  date: (n) => n.includes("date"),
  customerRef: (n) => has(n, "customer", "ref"),
  orderDetails: (n) => n === "order details",
  invoiceTotal: (n) => has(n, "invoice total", "grand total") || (n.includes("total") && !n.includes("item")),
} satisfies Record<string, NameTest>;

const COLUMN_ROLES = {
  sku: ["sku", "item", "code"],
  desc: ["desc", "name", "product"],
  qty: ["qty", "quant"],
  unit: ["unit", "price", "rate"],
  total: ["total", "amount"],
};

const asText = (v: string | string[]) => (Array.isArray(v) ? v.join(" ") : v);

function firstValue(entries: [string, string | string[]][], test: NameTest): string | undefined {
  const hit = entries.find(([name]) => test(name));
  return hit ? asText(hit[1]) : undefined;
}

/**
 * The header values and line items of a result map. `now` fixes today's date
 * and the generated SKUs for tests.
 */
export function mapTemplateResult(result: ResultMap, now: Date = new Date()): MappedDocument {
  const entries = [...result].map(([name, value]): [string, string | string[]] => [name.toLowerCase(), value]);
  const pick = (test: NameTest, fallback: string) => firstValue(entries, test) ?? fallback;

  const date = firstValue(entries, HEADER_TESTS.date);
  const total = firstValue(entries, HEADER_TESTS.invoiceTotal);
  const doc: MappedDocument = {
    consultant: pick(HEADER_TESTS.consultant, "Unknown Consultant"),
    orderNo: pick(HEADER_TESTS.orderNo, "N/A"),
    invoiceNo: pick(HEADER_TESTS.invoiceNo, "N/A"),
    customerRef: pick(HEADER_TESTS.customerRef, "N/A"),
    orderDetails: pick(HEADER_TESTS.orderDetails, "N/A"),
    date: date === undefined ? todayUtc(now) : normalizeDocumentDate(date),
    items: mapLineItems(entries, now),
  };
  if (total !== undefined) doc.invoiceTotal = parseLocaleNumber(total);
  return doc;
}

function mapLineItems(entries: [string, string | string[]][], now: Date): MappedLineItem[] {
  const lists = entries.filter((e): e is [string, string[]] => Array.isArray(e[1]));
  const rowCount = Math.max(0, ...lists.map(([, l]) => l.length));
  const role = (words: string[]) => lists.find(([name]) => has(name, ...words))?.[1];
  const skus = role(COLUMN_ROLES.sku);
  const descs = role(COLUMN_ROLES.desc);
  const qtys = role(COLUMN_ROLES.qty);
  const units = role(COLUMN_ROLES.unit);
  const totals = role(COLUMN_ROLES.total);
  const stamp = String(now.getTime()).slice(-6);

  const items: MappedLineItem[] = [];
  for (let i = 0; i < rowCount; i++) {
    const sku = skus?.[i] ?? "";
    const desc = descs?.[i] ?? "";
    const qtyText = qtys?.[i] ?? "";
    const qty = (qtyText === "" ? 0 : parseLocaleNumber(qtyText)) || 1;
    let price = parseLocaleNumber(units?.[i]);
    const lineTotal = parseLocaleNumber(totals?.[i]);
    if (lineTotal > 0 && price === 0 && qty > 0) price = lineTotal / qty;
    if (sku === "" && desc === "") continue;
    items.push({ sku: sku || `EXTRACT-${stamp}-${i + 1}`, desc: desc || "Unknown Item", qty, price });
  }
  return items;
}
