import { describe, expect, it } from "vitest";
import { type TemplateDocument, buildTemplateDocument, parseTemplateDocument } from "./template.logic";

const zone = { id: "field_1", name: "Date", type: "single" as const, rect: { x: 1, y: 2, w: 30, h: 40 }, columns: [] };

describe("parseTemplateDocument", () => {
  it("reads the designer's document", () => {
    const doc: TemplateDocument = {
      anchorText: "Karoo",
      anchorRect: { x: 5, y: 6, w: 70, h: 80 },
      aiPrompt: "Totals include VAT.",
      enableAutoPushXero: true,
      fields: [zone],
      templateWidth: 1500,
      templateHeight: 2122,
      rotation: 90,
    };
    expect(parseTemplateDocument(JSON.stringify(doc))).toEqual({
      bareArray: false,
      anchorText: "Karoo",
      anchorRect: { x: 5, y: 6, w: 70, h: 80 },
      aiPrompt: "Totals include VAT.",
      enableAutoPushXero: true,
      zones: [zone],
      templateWidth: 1500,
      templateHeight: 2122,
      rotation: 90,
    });
  });

  it("reads the older bare array as zones without anchor or size", () => {
    expect(parseTemplateDocument(JSON.stringify([zone]))).toEqual({
      bareArray: true,
      anchorText: "",
      anchorRect: null,
      aiPrompt: "",
      enableAutoPushXero: false,
      zones: [zone],
      rotation: 0,
    });
  });

  it("treats missing, zero or non-numeric sizes and odd members as absent", () => {
    const v = parseTemplateDocument(
      JSON.stringify({ anchorText: 7, anchorRect: "x", fields: {}, templateWidth: 0, templateHeight: "2000" }),
    );
    expect(v).toMatchObject({ anchorText: "", anchorRect: null, zones: [], rotation: 0 });
    expect(v.templateWidth).toBeUndefined();
    expect(v.templateHeight).toBeUndefined();
  });

  it.each(["", "{", "null", "42", '"text"'])("refuses %j", (text) => {
    expect(() => parseTemplateDocument(text)).toThrow();
  });
});

describe("buildTemplateDocument", () => {
  it("writes the keys in the stored order", () => {
    const shuffled = {
      rotation: 0,
      fields: [],
      templateHeight: 2,
      anchorRect: null,
      templateWidth: 1,
      enableAutoPushXero: false,
      aiPrompt: "",
      anchorText: "a",
    };
    expect(Object.keys(buildTemplateDocument(shuffled))).toEqual([
      "anchorText",
      "anchorRect",
      "aiPrompt",
      "enableAutoPushXero",
      "fields",
      "templateWidth",
      "templateHeight",
      "rotation",
    ]);
  });
});
