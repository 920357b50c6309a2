import { describe, expect, it } from "vitest";
import {
  type InboundDocument,
  type OcrWord,
  applyAiReply,
  applyTemplate,
  guessHeaders,
  initialDocument,
  pushPayload,
  resetDocument,
  wordListLines,
} from "./inbound.logic";

/** Words laid out left to right on one line, in the order given. */
const words = (text: string): OcrWord[] =>
  text
    .split(" ")
    .filter((t) => t !== "")
    .map((t, i) => ({ text: t, x: i * 100, y: 10, w: 90, h: 20 }));

const RESET = { orderNumber: "PO-1765000000000", consultant: "Unknown Consultant", customerRef: "-" };
const guess = (text: string) => guessHeaders(words(text), RESET);

describe("guessHeaders: order number", () => {
  it.each([
    ["a capitalised code as a whole word", "Delivery ABC12345 today", "ABC12345"],
    ["the first of two codes", "KZN20417 and ABCDE12345678", "KZN20417"],
    ["five letters and eight digits", "ref ABCDE12345678 x", "ABCDE12345678"],
    ["a code glued to more letters is not a whole word", "order ref XABCDE1234", "PO-1765000000000"],
    ["two letters are too few", "PO88231 only", "PO-1765000000000"],
    ["lower-case letters do not make a code", "abc12345", "PO-1765000000000"],
    ["the 'order no' label, run upper-cased", "Order No: po88231x", "PO88231X"],
    ["'orderno' without a space, after as few characters as possible", "ORDERNO.... 123456 7890123", "123456"],
    ["a run shorter than six is passed over", "order no 12 / 4471 ref99887", "REF99887"],
    ["'order number' is not 'order no'", "Order Number: 998877", "PO-1765000000000"],
    ["nothing fits: the reset value stays", "Thank you for your business", "PO-1765000000000"],
  ])("%s", (_name, text, expected) => {
    expect(guess(text).orderNumber).toBe(expected);
  });
});

describe("guessHeaders: consultant", () => {
  it.each([
    ["capitalised words directly before the order number", "Rep: John Smith ABC12345 Date", "John Smith"],
    ["the whole run of capitalised words counts", "Sales Desk John Smith ABC12345", "Sales Desk John Smith"],
    ["a word in capitals breaks the run", "ACME John ABC12345", "John"],
    ["the 'order no' fallback number works the same way", "Order No: 7788990 per Thandi Nkosi 7788990", "Thandi Nkosi"],
    ["a name before the label, not the number, is not taken", "Thandi Nkosi order no 7788990", "Unknown Consultant"],
    ["word scan: text after 'Consultant:' in the same word", "Consultant:mARY-jane Order", "Mary-jane"],
    ["word scan: the next word when the label stands alone", "CONSULTANT: sipho dlamini", "Sipho"],
    ["word scan: a label at the very end gives nothing", "thank you consultant", "Unknown Consultant"],
    ["no name and no label: the reset value stays", "ABC12345 delivered", "Unknown Consultant"],
  ])("%s", (_name, text, expected) => {
    expect(guess(text).consultant).toBe(expected);
  });

  it("the name found by the order-number pattern comes before the word scan", () => {
    expect(guess("Consultant: peter Lerato Moyo KZN20417").consultant).toBe("Lerato Moyo");
  });

  it("word scan: a candidate containing 'order no' is passed over and the scan goes on", () => {
    const ws: OcrWord[] = [
      { text: "Consultant", x: 0, y: 0, w: 10, h: 10 },
      { text: "Order No 5", x: 20, y: 0, w: 10, h: 10 },
      { text: "consultant: ann lee", x: 0, y: 40, w: 10, h: 10 },
    ];
    expect(guessHeaders(ws, RESET).consultant).toBe("Ann Lee");
  });

  it("word scan: the name is taken literally after the order-number pattern fails on case", () => {
    // The order number is upper-cased from "po88231x"; the literal search for it then misses.
    expect(guess("Karen Naidoo order no po88231x").consultant).toBe("Unknown Consultant");
  });
});

describe("guessHeaders: customer reference", () => {
  it.each([
    ["a letter, digits, a space, a code", "Cust C1234 DBN01 end", "C1234 DBN01"],
    ["five digits and six characters", "K12345 ABC123", "K12345 ABC123"],
    ["lower-case does not fit the first pattern", "c1234 dbn01", "-"],
    ["the 'customer ref' label, case-insensitive, upper-cased", "Customer Ref: acme1 xyz9", "ACME1 XYZ9"],
    ["'customerref' without a space", "CUSTOMERREF -> 4471 ab1", "4471 AB1"],
    [
      "the labelled pattern is case-insensitive and may take the label's own letters",
      "Customer Reference pending",
      "ERENCE PENDIN",
    ],
    ["nothing fits: the reset value stays", "Customer: walk-in", "-"],
  ])("%s", (_name, text, expected) => {
    expect(guess(text).customerRef).toBe(expected);
  });
});

describe("wordListLines", () => {
  const fixed = () => 0.4567; // EXTRACT-456

  it("turns every word into a line in recognition order", () => {
    expect(wordListLines(words("Cable  ties"), "PO-1", "Unknown Consultant", fixed)).toEqual([
      { sku: "EXTRACT-456", desc: "Cable", qty: 1, price: 0 },
      { sku: "EXTRACT-456", desc: "ties", qty: 1, price: 0 },
    ]);
  });

  it.each([
    ["a word containing 'consultant'", "Consultant:|Tape", "PO-1", "Unknown Consultant", ["Tape"]],
    [
      "a word containing 'order no' (OCR may keep spaces in a word)",
      "ORDER NO:|Tape",
      "PO-1",
      "Unknown Consultant",
      ["Tape"],
    ],
    [
      "a word containing the order number, upper-cased",
      "ref:kzn20417|Tape",
      "KZN20417",
      "Unknown Consultant",
      ["Tape"],
    ],
    ["a generated order number excludes nothing", "PO-1|Tape", "PO-1", "Unknown Consultant", ["PO-1", "Tape"]],
    ["a word containing the consultant, lower-cased", "JOHN|Smith|Tape", "PO-1", "john", ["Smith", "Tape"]],
    [
      "a two-word consultant excludes only a word holding both",
      "John|Smith|John Smith",
      "PO-1",
      "John Smith",
      ["John", "Smith"],
    ],
    [
      "'Unknown Consultant' excludes nothing",
      "Unknown|Consultant?|Tape",
      "PO-1",
      "Unknown Consultant",
      ["Unknown", "Tape"],
    ],
  ])("excludes %s", (_name, texts, order, consultant, kept) => {
    const ws = texts.split("|").map((t) => ({ text: t, x: 0, y: 0, w: 1, h: 1 }));
    expect(wordListLines(ws, order, consultant, fixed).map((l) => l.desc)).toEqual(kept);
  });

  it("trims descriptions and draws SKUs from 0 to 999", () => {
    const draws = [0, 0.9999];
    const ws = [" a ", "b"].map((t) => ({ text: t, x: 0, y: 0, w: 1, h: 1 }));
    const lines = wordListLines(ws, "PO-1", "Unknown Consultant", () => draws.shift() ?? 0);
    expect(lines.map((l) => [l.sku, l.desc])).toEqual([
      ["EXTRACT-0", "a"],
      ["EXTRACT-999", "b"],
    ]);
  });
});

describe("the current document", () => {
  const now = new Date("2026-12-15T23:30:00.000Z");

  it("resets to a generated order number, dashes, the unknown consultant and today's UTC date", () => {
    expect(resetDocument(now)).toEqual({
      orderNumber: "PO-" + now.getTime(),
      invoiceNumber: "-",
      consultant: "Unknown Consultant",
      customerRef: "-",
      orderDetails: "-",
      date: "2026-12-15",
      invoiceTotal: 0,
      templateName: "",
      lines: [],
    });
    expect(initialDocument(now).consultant).toBe("");
  });

  it("maps an AI reply: empty texts become N/A, the total is read as a number, lines get ids and gaps", () => {
    const doc = { ...resetDocument(now), customerRef: "C1234 DBN01" };
    const out = applyAiReply(doc, {
      isValidInvoice: true,
      invoiceNo: "",
      date: "",
      orderNo: "ORD-9",
      consultant: "",
      invoiceTotal: "105.50",
      items: [{ qty: 0, code: "", description: "Bolts", price: 1.5 }, { qty: 3 }, null],
    });
    expect(out).toMatchObject({
      invoiceNumber: "N/A",
      date: "2026-12-15",
      orderNumber: "ORD-9",
      consultant: "N/A",
      invoiceTotal: 105.5,
      customerRef: "C1234 DBN01",
      orderDetails: "-",
    });
    expect(out.lines).toEqual([
      { id: "ai-item-0", qty: 1, sku: "UNKNOWN", desc: "Bolts", price: 1.5 },
      { id: "ai-item-1", qty: 3, sku: "UNKNOWN", desc: "Unknown Item", price: 0 },
      { id: "ai-item-2", qty: 1, sku: "UNKNOWN", desc: "Unknown Item", price: 0 },
    ]);
    expect(applyAiReply(doc, { invoiceTotal: "R 5" }).invoiceTotal).toBe(0);
    expect(applyAiReply(doc, { date: "2026-01-02", items: "none" })).toMatchObject({ date: "2026-01-02", lines: [] });
  });

  it("takes a template's values, keeping the previous total when the template yields none", () => {
    const doc = { ...resetDocument(now), invoiceTotal: 7 };
    const mapped = {
      consultant: "Unknown Consultant",
      orderNo: "N/A",
      invoiceNo: "INV-1",
      customerRef: "N/A",
      orderDetails: "N/A",
      date: "2026-12-01",
      items: [{ sku: "A", desc: "B", qty: 2, price: 3 }],
    };
    const out = applyTemplate(doc, "Karoo", mapped);
    expect(out).toMatchObject({ templateName: "Karoo", orderNumber: "N/A", invoiceNumber: "INV-1", invoiceTotal: 7 });
    expect(out.lines).toEqual([{ sku: "A", desc: "B", qty: 2, price: 3 }]);
    expect(applyTemplate(doc, "Karoo", { ...mapped, invoiceTotal: 0 }).invoiceTotal).toBe(0);
  });
});

describe("pushPayload", () => {
  const base: InboundDocument = {
    ...resetDocument(new Date("2026-12-15T08:00:00Z")),
    invoiceNumber: "INV-77",
    orderDetails: "Deliver to gate 3",
    customerRef: "C1234 DBN01",
    invoiceTotal: 1234.5,
  };

  it("sends one summary line, the document's values and the company", () => {
    expect(pushPayload(base, "John Smith", "/tmp/x/normalized_scan_2.jpg", "comp-1")).toEqual({
      items: [{ sku: "OCR-SUMMARY", desc: "John Smith + C1234 DBN01", qty: 1, price: 1234.5 }],
      image_path: "/tmp/x/normalized_scan_2.jpg",
      supplier_name: "John Smith",
      invoice_number: "INV-77",
      order_details: "Deliver to gate 3",
      date: "2026-12-15",
      target_company: "comp-1",
    });
  });

  it.each([
    [
      "an empty consultant is the scanned supplier",
      { ...base },
      "",
      "Scanned Supplier",
      "Scanned Supplier + C1234 DBN01",
    ],
    [
      "a template's name is the supplier",
      { ...base, templateName: "Karoo" },
      "Thandi",
      "Karoo",
      "Thandi + C1234 DBN01",
    ],
    ["an empty customer reference reads N/A", { ...base, customerRef: "" }, "Thandi", "Thandi", "Thandi + N/A"],
    ["a dash is kept as the reference text", { ...base, customerRef: "-" }, "Thandi", "Thandi", "Thandi + -"],
  ])("%s", (_name, doc, shown, supplier, desc) => {
    const p = pushPayload(doc, shown, "/p", "");
    expect(p.supplier_name).toBe(supplier);
    expect(p.items[0].desc).toBe(desc);
    expect(p.target_company).toBeNull();
  });

  it.each([
    ["N/A", null],
    ["-", null],
    ["", ""],
    ["INV-1", "INV-1"],
  ])("invoice number and order details %j are sent as %j", (value, sent) => {
    const p = pushPayload({ ...base, invoiceNumber: value, orderDetails: value, invoiceTotal: 0 }, "x", "/p", "");
    expect([p.invoice_number, p.order_details, p.items[0].price]).toEqual([sent, sent, 0]);
  });
});
