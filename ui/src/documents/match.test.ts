import { afterEach, describe, expect, it, vi } from "vitest";
import { matchAutoPushTemplate, matchTemplate, readingOrder } from "./match.logic";
import type { OcrWord, Rect } from "./template.logic";

const word = (text: string, x: number, y: number, w = 40, h = 20): OcrWord => ({ text, x, y, w, h });

interface DocParts {
  anchorText?: string;
  anchorRect?: Rect | null;
  enableAutoPushXero?: boolean;
  templateWidth?: number;
  templateHeight?: number;
}

const template = (name: string, parts: DocParts) => ({
  id: "id-" + name,
  name,
  fields_json: JSON.stringify({
    anchorText: "",
    anchorRect: null,
    aiPrompt: "",
    enableAutoPushXero: false,
    fields: [],
    rotation: 0,
    ...parts,
  }),
});

const names = (t: { name: string } | null) => (t ? t.name : null);

afterEach(() => vi.restoreAllMocks());

describe("matchTemplate without an anchor region", () => {
  const page = [word("TAX", 10, 10), word("INVOICE", 60, 10), word("Karoo", 900, 1800), word("Tile", 950, 1800)];

  it("finds the trimmed anchor anywhere on the page, case ignored", () => {
    const t = template("Karoo", { anchorText: "  KAROO tile " });
    expect(names(matchTemplate(page, 1500, 2000, [t]))).toBe("Karoo");
  });

  it("compares against the words joined by single spaces in list order", () => {
    expect(matchTemplate(page, 1500, 2000, [template("a", { anchorText: "invoice karoo" })])).not.toBeNull();
    expect(matchTemplate(page, 1500, 2000, [template("b", { anchorText: "tile karoo" })])).toBeNull();
    expect(matchTemplate(page, 1500, 2000, [template("c", { anchorText: "invoicekaroo" })])).toBeNull();
  });

  it("never matches an empty anchor, skips unreadable documents and takes the first match", () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    const templates = [
      template("empty", { anchorText: "   " }),
      { id: "x", name: "Broken", fields_json: "{not json" },
      { id: "y", name: "Old", fields_json: JSON.stringify([{ id: "f", name: "Date", type: "single", rect: {} }]) },
      template("first", { anchorText: "tax" }),
      template("second", { anchorText: "invoice" }),
    ];
    expect(names(matchTemplate(page, 1500, 2000, templates))).toBe("first");
    expect(log).toHaveBeenCalledWith("Failed to parse template JSON for", "Broken");
  });

  it("gives none for an empty page or no templates", () => {
    expect(matchTemplate([], 1500, 2000, [template("a", { anchorText: "tax" })])).toBeNull();
    expect(matchTemplate(page, 1500, 2000, [])).toBeNull();
  });
});

describe("matchTemplate with an anchor region", () => {
  // Region on a same-size sample: x 100..300 and y 100..150, widened by 150 on
  // every side to x -50..450 and y -50..300.
  const region = { anchorText: "karoo", anchorRect: { x: 100, y: 100, w: 200, h: 50 } };
  const sized = { ...region, templateWidth: 1500, templateHeight: 2000 };

  it.each([
    ["inside the drawn region", 150, 110, true],
    ["in the widened margin", 420, 280, true],
    ["one pixel overlapping the right edge", 449, 100, true],
    ["touching the right edge only", 450, 100, false],
    ["one pixel overlapping the bottom edge", 100, 299, true],
    ["touching the bottom edge only", 100, 300, false],
    ["touching the left edge only", -90, 100, false],
    ["far down the page", 150, 1800, false],
  ])("anchor word %s (x %d, y %d): %s", (_what, x, y, matches) => {
    const page = [word("Karoo", x, y, 40, 20), word("other", 700, 700)];
    expect(matchTemplate(page, 1500, 2000, [template("t", sized)]) !== null).toBe(matches);
    // without a size the region is the same on a page of the same size
    expect(matchTemplate(page, 1500, 2000, [template("t", region)]) !== null).toBe(matches);
  });

  it("searches only the words overlapping the region, so a split anchor does not match", () => {
    const page = [word("Karoo", 400, 100), word("Tile", 460, 100)];
    expect(matchTemplate(page, 1500, 2000, [template("t", { ...sized, anchorText: "karoo tile" })])).toBeNull();
    expect(matchTemplate(page, 1500, 2000, [template("t", { ...sized, anchorText: "karoo" })])).not.toBeNull();
  });

  // A sample of half the page's size: the region x 300..350 scales to 600..700,
  // widened to 450..850; unscaled it would be 150..500.
  const half = {
    anchorText: "karoo",
    anchorRect: { x: 300, y: 300, w: 50, h: 50 },
    templateWidth: 750,
    templateHeight: 1000,
  };

  it.each([
    ["scaled by page over sample", 1500, 2000, 700, 750, true],
    ["scaled, not where the unscaled region lies", 1500, 2000, 200, 350, false],
    ["width from the words when the OCR width is 0", 0, 2000, 700, 750, true],
  ])("%s", (_what, width, height, x, y, matches) => {
    const page = [word("Karoo", x, y), word("edge", 1460, 1980)];
    expect(matchTemplate(page, width, height, [template("t", half)]) !== null).toBe(matches);
  });

  it.each([
    // templateWidth 100 gives sx 15 (> 5, back to 1); sy stays 2
    ["sx above 5 alone", 100, 1000, { x: 200, y: 750 }, { x: 200, y: 350 }],
    // templateWidth 10000 gives sx 0.15 (< 0.2, back to 1); sy stays 2
    ["sx below 0.2 alone", 10000, 1000, { x: 200, y: 750 }, { x: 700, y: 750 }],
    // sy 0.1 back to 1, sx 2
    ["sy below 0.2 alone", 750, 20000, { x: 700, y: 350 }, { x: 700, y: 750 }],
  ])("guards each scale on its own: %s", (_what, tw, th, hit, miss) => {
    const t = template("t", { ...half, templateWidth: tw, templateHeight: th });
    const edge = word("edge", 1460, 1980);
    expect(matchTemplate([word("Karoo", hit.x, hit.y), edge], 1500, 2000, [t])).not.toBeNull();
    expect(matchTemplate([word("Karoo", miss.x, miss.y), edge], 1500, 2000, [t])).toBeNull();
  });
});

describe("readingOrder", () => {
  it("orders by top, and by x where tops are less than 10 px apart", () => {
    const words = [word("c", 300, 209), word("b", 50, 200), word("a", 500, 100), word("d", 10, 219)];
    expect(readingOrder(words).map((w) => w.text)).toEqual(["a", "b", "c", "d"]);
    expect(readingOrder([word("low", 10, 210), word("high", 500, 200)]).map((w) => w.text)).toEqual(["high", "low"]);
  });

  it("leaves the input untouched", () => {
    const words = [word("b", 0, 50), word("a", 0, 10)];
    readingOrder(words);
    expect(words.map((w) => w.text)).toEqual(["b", "a"]);
  });
});

describe("matchAutoPushTemplate", () => {
  // In list order the page reads "tile karoo"; in reading order "karoo tile".
  const page = [word("Tile", 200, 105), word("Karoo", 100, 100), word("Invoice", 100, 300)];

  it("matches auto-push templates by their anchor in reading order", () => {
    const t = template("k", { anchorText: " Karoo Tile ", enableAutoPushXero: true });
    expect(names(matchAutoPushTemplate(page, [t]))).toBe("k");
    expect(matchTemplate(page, 1500, 2000, [t])).toBeNull();
  });

  it("skips templates not marked for auto push, with an empty anchor or unreadable", () => {
    const templates = [
      template("off", { anchorText: "karoo" }),
      template("empty", { anchorText: "", enableAutoPushXero: true }),
      { id: "b", name: "broken", fields_json: "[" },
      { id: "o", name: "old", fields_json: "[]" },
      template("on", { anchorText: "invoice", enableAutoPushXero: true }),
    ];
    expect(names(matchAutoPushTemplate(page, templates))).toBe("on");
  });

  it("ignores the anchor region and the sample size", () => {
    const t = template("k", {
      anchorText: "invoice",
      enableAutoPushXero: true,
      anchorRect: { x: 1000, y: 1500, w: 10, h: 10 },
      templateWidth: 1500,
      templateHeight: 2000,
    });
    expect(names(matchAutoPushTemplate(page, [t]))).toBe("k");
  });

  it("takes only a boolean true as the switch", () => {
    const t = { id: "s", name: "s", fields_json: JSON.stringify({ anchorText: "karoo", enableAutoPushXero: "true" }) };
    expect(matchAutoPushTemplate(page, [t])).toBeNull();
  });
});
