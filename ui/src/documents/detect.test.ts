import { describe, expect, it } from "vitest";
import type { OcrWord } from "./template.logic";
import {
  FIELDS_APPLIED_ALERT,
  drawnFieldsDebugText,
  fieldDetectionAlert,
  parseFieldDetectionReply,
  placeDetectedZones,
} from "./detect.logic";

const word = (text: string, x: number, y: number, w = 60, h = 20): OcrWord => ({ text, x, y, w, h });

const page = [
  word("TAX", 100, 40),
  word("INVOICE", 170, 40, 120),
  word("No:", 100, 100, 40),
  word("TI-20931", 150, 100, 110),
  word("Karoo", 900, 40, 90),
  word("Tile", 1000, 40, 50),
  word("Traders", 1060, 42, 110, 22),
  word("of", 300, 300, 20), // two characters: never a hit
  word("Total", 100, 800, 80),
  word("R", 600, 800, 14),
  word("1", 620, 800, 10),
  word("234,56", 640, 800, 80),
];

describe("placeDetectedZones", () => {
  it("places a zone around all words of each value, widened by 5 px, in the reply's order", () => {
    const zones = placeDetectedZones(
      { "Supplier Name": "Karoo Tile Traders", "Invoice Number": "TI-20931", Date: "" },
      page,
      1700000000000,
    );
    expect(zones).toEqual([
      {
        id: "ai_field_1700000000000_0",
        name: "Supplier Name",
        type: "single",
        // words x 900..1170, y 40..64
        rect: { x: 895, y: 35, w: 280, h: 34 },
        columns: [],
      },
      {
        id: "ai_field_1700000000000_1",
        name: "Invoice Number",
        type: "single",
        rect: { x: 145, y: 95, w: 120, h: 30 },
        columns: [],
      },
    ]);
  });

  it.each([
    ["a value word containing the text", "TI-20931/A", ["TI-20931"]],
    ["the text containing a value word", "invoice", ["INVOICE"]],
    ["case ignored, split at any white space", "karoo\t TILE", ["Karoo", "Tile"]],
    ["texts of 2 characters or fewer never hit, even inside value words", "no: offer", ["No:"]],
    ["value words of 2 characters or fewer never hit, even inside longer texts", "R 234,56", ["234,56"]],
    ["a value made only of short words", "t 1 of", []],
  ])("hits by %s", (_what, value, hitTexts) => {
    const zones = placeDetectedZones({ F: value }, page, 1);
    if (hitTexts.length === 0) {
      expect(zones).toEqual([]);
      return;
    }
    const hits = page.filter((w) => hitTexts.includes(w.text));
    const left = Math.min(...hits.map((w) => w.x));
    const top = Math.min(...hits.map((w) => w.y));
    expect(zones[0].rect).toEqual({
      x: left - 5,
      y: top - 5,
      w: Math.max(...hits.map((w) => w.x + w.w)) - left + 10,
      h: Math.max(...hits.map((w) => w.y + w.h)) - top + 10,
    });
  });

  it("skips blank and non-text values and numbers zones by placed count", () => {
    const zones = placeDetectedZones({ A: "   ", B: 42, C: null, D: "traders", E: "missing", F: "total" }, page, 5);
    expect(zones.map((z) => [z.id, z.name])).toEqual([
      ["ai_field_5_0", "D"],
      ["ai_field_5_1", "F"],
    ]);
  });

  it("places nothing when every value word is 2 characters or shorter, and the alert shows the values", () => {
    const fields = { "Invoice Number": "A1 B2", Date: "", "Grand Total": "R 1" };
    const zones = placeDetectedZones(fields, [...page, word("A1", 10, 10), word("B2", 50, 10)]);
    expect(zones).toEqual([]);
    expect(fieldDetectionAlert(zones, fields)).toBe(
      "AI successfully read the fields, but couldn't physically locate them on the image! This happens if the text " +
        "is rotated sideways or blurry, and the local scanner engine couldn't detect the words. The AI successfully " +
        'extracted:\n\n{\n  "Invoice Number": "A1 B2",\n  "Date": "",\n  "Grand Total": "R 1"\n}',
    );
  });

  it("gives the success alert when a zone was placed, and the debug text indented by 2", () => {
    const zones = placeDetectedZones({ Date: "invoice" }, page, 7);
    expect(fieldDetectionAlert(zones, {})).toBe(FIELDS_APPLIED_ALERT);
    expect(drawnFieldsDebugText(zones)).toBe(JSON.stringify(zones, null, 2));
    expect(drawnFieldsDebugText(zones)).toContain('\n  {\n    "id": "ai_field_7_0",');
  });
});

describe("parseFieldDetectionReply", () => {
  it("reads a fenced reply", () => {
    const text = '```json\n{"anchorText":"Karoo Tile","fields":{"Date":"1/2/2024","Invoice Number":"TI-1"}}\n```';
    const reply = parseFieldDetectionReply(text);
    expect(reply.anchorText).toBe("Karoo Tile");
    expect(Object.keys(reply.fields)).toEqual(["Date", "Invoice Number"]);
  });

  it("reads a missing anchor as empty and missing fields as none", () => {
    expect(parseFieldDetectionReply('{"fields":[1]}')).toEqual({ anchorText: "", fields: {} });
  });

  it.each([["[]"], ["Sure! Here is the JSON"], ['"text"']])("fails on %j", (text) => {
    expect(() => parseFieldDetectionReply(text)).toThrow();
  });
});
