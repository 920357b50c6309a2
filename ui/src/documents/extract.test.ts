import { describe, expect, it } from "vitest";
import { extractTemplateFields } from "./extract.logic";
import type { OcrWord, Rect, TemplateZone, ZoneColumn } from "./template.logic";

const word = (text: string, x: number, y: number, w = 40, h = 20): OcrWord => ({ text, x, y, w, h });
const rect = (x: number, y: number, w: number, h: number): Rect => ({ x, y, w, h });

let ids = 0;
const single = (name: string, r: Rect): TemplateZone => ({
  id: `field_${ids++}`,
  name,
  type: "single",
  rect: r,
  columns: [],
});
const column = (name: string, r: Rect): ZoneColumn => ({ id: `col_${ids++}`, name, rect: r });
const table = (name: string, r: Rect, columns: ZoneColumn[] = [], stopKeywords?: string): TemplateZone => ({
  id: `field_${ids++}`,
  name,
  type: "multi",
  rect: r,
  columns,
  ...(stopKeywords === undefined ? {} : { stopKeywords }),
});

const doc = (fields: unknown, size: { templateWidth?: number; templateHeight?: number } = {}) => ({
  name: "t",
  fields_json: JSON.stringify({
    anchorText: "a",
    anchorRect: null,
    aiPrompt: "",
    enableAutoPushXero: false,
    fields,
    ...size,
  }),
});
const same = { templateWidth: 1500, templateHeight: 2000 };

const asObject = (m: Map<string, unknown>) => Object.fromEntries(m);

describe("single-line zones", () => {
  const zone = single("Invoice No", rect(100, 100, 200, 40)); // x 100..300, y 100..140

  it.each([
    ["wholly inside", word("INV1", 120, 110), "INV1"],
    ["exactly half inside (50 of 100 px)", word("INV1", 250, 110, 100, 20), ""],
    ["just over half inside (51 of 100 px)", word("INV1", 249, 110, 100, 20), "INV1"],
    ["exactly half inside vertically", word("INV1", 120, 130, 40, 20), ""],
    ["over half inside vertically", word("INV1", 120, 129, 40, 20), "INV1"],
    ["with no area", word("INV1", 120, 110, 0, 20), ""],
  ])("a word %s", (_what, w, expected) => {
    expect(asObject(extractTemplateFields([w], doc([zone], same), 1500))).toEqual({ "Invoice No": expected });
  });

  it("orders words by top, equal tops by x, and joins them with single spaces", () => {
    const words = [word("two", 200, 112), word("one", 120, 112), word("zero", 250, 101), word("three", 100, 113)];
    expect(extractTemplateFields(words, doc([zone], same), 1500).get("Invoice No")).toBe("zero one two three");
  });
});

describe("scale from the sample width", () => {
  // A zone drawn on a 750-px sample at x 100..200 covers 200..400 on a 1500-px page.
  const zones = [single("Date", rect(100, 100, 100, 50))];
  const onPage = [word("scaled", 250, 220), word("unscaled", 120, 110)];

  it.each([
    ["page over sample", { templateWidth: 750, templateHeight: 1000 }, 1500, "scaled"],
    ["the words' extent when the OCR width is 0", { templateWidth: 750, templateHeight: 1000 }, 0, "scaled"],
    ["none above 5", { templateWidth: 250, templateHeight: 1000 }, 1500, "unscaled"],
    ["none below 0.2", { templateWidth: 10000, templateHeight: 1000 }, 1500, "unscaled"],
    ["none without a size", {}, 1500, "unscaled"],
    ["none with a height of 1", { templateWidth: 750, templateHeight: 1 }, 1500, "unscaled"],
    ["none with a width of 1", { templateWidth: 1, templateHeight: 1000 }, 1500, "unscaled"],
  ])("%s", (_what, size, width, expected) => {
    const words = [...onPage, word("edge", 1400, 1900, 100, 20)];
    expect(extractTemplateFields(words, doc(zones, size), width).get("Date")).toBe(expected);
  });

  it("reads the older bare-array document without scaling", () => {
    const t = { name: "old", fields_json: JSON.stringify(zones) };
    expect(asObject(extractTemplateFields(onPage, t, 3000))).toEqual({ Date: "unscaled" });
  });

  it("reads nothing from an unreadable document or unknown zone types", () => {
    expect(extractTemplateFields(onPage, { name: "x", fields_json: "{" }, 1500).size).toBe(0);
    const odd = { ...single("Date", rect(100, 100, 100, 50)), type: "barcode" };
    expect(extractTemplateFields(onPage, doc([odd], same), 1500).size).toBe(0);
  });
});

describe("table zones", () => {
  it("groups rows whose tops are less than 15 px from the row's first word", () => {
    const zone = table("Lines", rect(0, 100, 1000, 300));
    const words = [
      word("b", 300, 114), // joins the row of "a"
      word("a", 100, 100),
      word("c", 100, 115), // 15 px below "a": a new row
      word("d", 500, 128), // 13 px below "c"
    ];
    expect(extractTemplateFields(words, doc([zone], same), 1500).get("Lines")).toEqual(["a b", "c d"]);
  });

  const columns = [
    column("Line Item: SKU", rect(0, 200, 200, 30)),
    column("Line Item: Quantity", rect(300, 200, 100, 30)),
  ];

  it("skips the header row and fills empty cells", () => {
    const zone = table("Items", rect(0, 150, 1000, 300), columns);
    const words = [
      word("SKU", 10, 160), // above 200 - 10
      word("Qty", 310, 160),
      word("A-1", 10, 190),
      word("2", 310, 190),
      word("B-2", 10, 230),
      word("5", 310, 260),
    ];
    expect(asObject(extractTemplateFields(words, doc([zone], same), 1500))).toEqual({
      "Line Item: SKU": ["A-1", "B-2", ""],
      "Line Item: Quantity": ["2", "", "5"],
    });
  });

  it.each([
    [189, []],
    [190, ["A-1"]],
  ])("skips a row starting at y %d only when above the highest column top minus 10", (y, skus) => {
    const zone = table("Items", rect(0, 150, 1000, 300), columns);
    const result = extractTemplateFields([word("A-1", 10, y)], doc([zone], same), 1500);
    expect(result.get("Line Item: SKU")).toEqual(skus);
  });

  it.each([
    ["30 % of its width in the band", 170, false],
    ["31 % of its width in the band", 169, true],
  ])("takes a word with %s only when over 30 %%", (_what, x, taken) => {
    const zone = table("Items", rect(0, 150, 1000, 300), [column("SKU", rect(0, 200, 200, 30))]);
    const words = [word("wide", x, 220, 100, 20)];
    expect(extractTemplateFields(words, doc([zone], same), 1500).get("SKU")).toEqual([taken ? "wide" : ""]);
  });

  it("scales column bands and the header line but does not shift them with the zones", () => {
    // Sample half the page's size: band x 0..200 -> 0..400, header line 200 * 2 - 10 = 390.
    const zone = table("Items", rect(0, 150, 500, 300), [column("Code", rect(0, 200, 200, 30))]);
    const words = [word("hdr", 10, 385), word("X9", 300, 400), word("edge", 1460, 900)];
    const result = extractTemplateFields(words, doc([zone], { templateWidth: 750, templateHeight: 1000 }), 1500);
    expect(result.get("Code")).toEqual(["X9"]);
  });
});

describe("stop keywords", () => {
  const columns = [
    column("Line Item: Description", rect(0, 210, 600, 20)),
    column("Line Item: Total", rect(600, 210, 300, 20)),
  ];
  const below = single("Invoice Total", rect(600, 520, 300, 30)); // y 520..550 on the sample

  it("cut a table at the first stop word and move later zones up by the height removed", () => {
    const zone = table("Items", rect(0, 200, 1000, 300), columns, " Total , ,Subtotal"); // y 200..500
    const words = [
      word("Grand", 10, 150), // above the table: not a stop word
      word("Total", 60, 150),
      word("Tiles", 10, 220),
      word("100,00", 610, 220),
      word("Grout", 10, 260),
      word("50,00", 610, 260),
      word("SUBTOTAL", 10, 400), // cut here: 100 px removed
      word("150,00", 610, 400),
      word("Total", 500, 425),
      word("R150", 610, 425), // 525 - 100: inside the moved zone
    ];
    expect(asObject(extractTemplateFields(words, doc([below, zone], same), 1500))).toEqual({
      "Line Item: Description": ["Tiles", "Grout"],
      "Line Item: Total": ["100,00", "50,00"],
      "Invoice Total": "R150",
    });
  });

  it("empty a table whose own header holds a word contained in a keyword, such as 'to'", () => {
    const zone = table("Items", rect(0, 200, 1000, 300), columns, "total");
    const words = [
      word("Description", 10, 205),
      word("to", 200, 205), // "total" contains "to": cut at 205
      word("Tiles", 10, 300),
      word("100,00", 610, 300),
      word("R150", 610, 230), // 525 - 295
    ];
    expect(asObject(extractTemplateFields(words, doc([zone, below], same), 1500))).toEqual({
      "Line Item: Description": [],
      "Line Item: Total": [],
      "Invoice Total": "R150",
    });
  });

  it("leave a table alone when no stop word lies inside it", () => {
    const zone = table("Items", rect(0, 200, 1000, 100), [], "total");
    const words = [word("Tiles", 10, 220), word("Total", 10, 600), word("R150", 610, 525)];
    expect(asObject(extractTemplateFields(words, doc([zone, below], same), 1500))).toEqual({
      Items: ["Tiles"],
      "Invoice Total": "R150",
    });
  });

  it("apply to tables only", () => {
    const zone = { ...single("Note", rect(0, 200, 1000, 100)), stopKeywords: "total" };
    const words = [word("Total", 10, 210), word("due", 60, 210)];
    expect(extractTemplateFields(words, doc([zone], same), 1500).get("Note")).toBe("Total due");
  });
});

describe("the result map", () => {
  it("processes zones by top edge, keeping stored order for equal tops", () => {
    const zones = [
      single("C", rect(0, 300, 100, 30)),
      single("A", rect(0, 100, 100, 30)),
      single("B", rect(0, 100, 100, 30)),
    ];
    expect([...extractTemplateFields([], doc(zones, same), 1500).keys()]).toEqual(["A", "B", "C"]);
  });

  it("lets a later text replace an earlier one in its first place, and shares column lists by name", () => {
    const zones = [
      single("Date", rect(0, 0, 100, 30)),
      single("Ref", rect(0, 50, 100, 30)),
      single("Date", rect(0, 100, 100, 30)),
      table("T1", rect(0, 200, 200, 30), [column("Qty", rect(0, 200, 100, 30))]),
      table("T2", rect(0, 300, 200, 30), [column("Qty", rect(0, 300, 100, 30))]),
    ];
    const words = [
      word("first", 10, 5),
      word("R1", 10, 55),
      word("second", 10, 105),
      word("2", 10, 205),
      word("7", 10, 305),
    ];
    const result = extractTemplateFields(words, doc(zones, same), 1500);
    expect([...result.keys()]).toEqual(["Date", "Ref", "Qty"]);
    expect(asObject(result)).toEqual({ Date: "second", Ref: "R1", Qty: ["2", "7"] });
  });

  it("gives a name shared by a text and a column to the later zone", () => {
    const zones = [
      single("Qty", rect(0, 0, 100, 30)),
      table("T", rect(0, 200, 200, 30), [column("Qty", rect(0, 200, 100, 30))]),
    ];
    const words = [word("text", 10, 5), word("3", 10, 205)];
    expect(asObject(extractTemplateFields(words, doc(zones, same), 1500))).toEqual({ Qty: ["3"] });
    const reversed = [zones[1], { ...zones[0], rect: rect(0, 400, 100, 30) }];
    const words2 = [word("3", 10, 205), word("text", 10, 405)];
    expect(asObject(extractTemplateFields(words2, doc(reversed, same), 1500))).toEqual({ Qty: "text" });
  });
});
