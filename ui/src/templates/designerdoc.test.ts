import { describe, expect, it } from "vitest";
import {
  CANONICAL_FIELD_NAMES,
  documentFromForm,
  columnNameOptions,
  designFromJson,
  zoneNameOptions,
} from "./designerdoc.logic";

const selected = (opts: ReturnType<typeof zoneNameOptions>) => opts.filter((o) => o.selected).map((o) => o.text);

describe("name lists", () => {
  it.each<[string, string, string[], number]>([
    ["a canonical zone name is selected among the 13", "Invoice Total", ["Invoice Total"], 13],
    ["any other zone name gets one custom entry", "Grand Total", ["Grand Total (Custom)"], 14],
    ["a zone called Col 1 is just custom", "Col 1", ["Col 1 (Custom)"], 14],
  ])("%s", (_, name, sel, count) => {
    const opts = zoneNameOptions(name);
    expect(selected(opts)).toEqual(sel);
    expect(opts).toHaveLength(count);
    expect(opts.slice(0, 13).map((o) => o.value)).toEqual(CANONICAL_FIELD_NAMES);
  });

  it.each<[string, string, string[], string | null]>([
    ["a fresh column asks for a field", "Col 3", ["Select a field..."], "Select a field..."],
    ["a canonical column name is selected", "Line Item: SKU", ["Line Item: SKU"], null],
    ["another column name is custom", "Qty", ["Qty (Custom)"], null],
  ])("%s", (_, name, sel, disabledFirst) => {
    const opts = columnNameOptions(name);
    expect(selected(opts)).toEqual(sel);
    expect(opts.filter((o) => o.disabled).map((o) => o.text)).toEqual(disabledFirst ? [disabledFirst] : []);
    if (disabledFirst) expect(opts[0].text).toBe(disabledFirst);
  });
});

describe("the template document", () => {
  const zone = {
    id: "field_1",
    name: "Date",
    type: "single" as const,
    rect: { x: 1.5, y: 2, w: 30, h: 12 },
    columns: [],
  };

  it("is written with trimmed texts and its keys in the fixed order", () => {
    const doc = documentFromForm({
      anchorText: "  Karoo Packaging ",
      anchorRect: { x: 0, y: 0, w: 400, h: 100 },
      aiPrompt: "\n prices include VAT \n",
      enableAutoPushXero: true,
      zones: [zone],
      width: 1500,
      height: 2122,
      rotation: 270,
    });
    expect(JSON.stringify(doc)).toBe(
      '{"anchorText":"Karoo Packaging","anchorRect":{"x":0,"y":0,"w":400,"h":100},"aiPrompt":"prices include VAT",' +
        '"enableAutoPushXero":true,"fields":[{"id":"field_1","name":"Date","type":"single","rect":{"x":1.5,"y":2,"w":30,"h":12},"columns":[]}],' +
        '"templateWidth":1500,"templateHeight":2122,"rotation":270}',
    );
  });

  it("reads back what it wrote", () => {
    const multi = {
      ...zone,
      id: "field_2",
      type: "multi" as const,
      columns: [{ id: "col_3", name: "Line Item: SKU", rect: { x: 1, y: 2, w: 3, h: 4 } }],
      stopKeywords: "Total, Terms",
    };
    const text = JSON.stringify(
      documentFromForm({
        anchorText: "A",
        anchorRect: null,
        aiPrompt: "",
        enableAutoPushXero: false,
        zones: [zone, multi],
        width: 10,
        height: 20,
        rotation: 90,
      }),
    );
    expect(designFromJson(text)).toEqual({
      anchorText: "A",
      aiPrompt: "",
      enableAutoPushXero: false,
      zones: [zone, multi],
      anchorRect: null,
      rotation: 90,
    });
  });

  it("opens the older bare-array form with no zones and no anchor", () => {
    expect(designFromJson(JSON.stringify([zone]))).toEqual({
      anchorText: "",
      aiPrompt: "",
      enableAutoPushXero: false,
      zones: [],
      anchorRect: null,
      rotation: 0,
    });
  });

  it("leaves out zones and columns it could not draw, and defaults what is missing", () => {
    const d = designFromJson(
      JSON.stringify({
        enableAutoPushXero: 1,
        anchorRect: { x: 1, y: 2, w: "3", h: 4 },
        fields: [
          { id: "a", name: "Date", rect: null },
          { id: "b", name: "Custom thing", type: "weird", rect: { x: 1, y: 1, w: 20, h: 20 }, columns: [{ rect: {} }] },
        ],
      }),
    );
    expect(d.enableAutoPushXero).toBe(true);
    expect(d.anchorRect).toBeNull();
    expect(d.rotation).toBe(0);
    expect(d.zones).toEqual([
      { id: "b", name: "Custom thing", type: "single", rect: { x: 1, y: 1, w: 20, h: 20 }, columns: [] },
    ]);
  });

  it.each(["not json", "null", "42", '"text"'])("refuses %s", (text) => {
    expect(() => designFromJson(text)).toThrow();
  });
});
