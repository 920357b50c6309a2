import { describe, expect, it } from "vitest";
import { type OcrPage, bestOrientation, documentJsonPath, pageWordsFrom } from "./ocr.logic";
import type { OcrWord } from "./template.logic";

const word = (text: string) => ({ text, x: 1, y: 2, w: 3, h: 4 });
const words = (n: number): OcrWord[] =>
  Array.from({ length: n }, (_, i) => ({ text: "w", x: i * 100, y: 10, w: 90, h: 20 }));
const page = (n: number): OcrPage => ({ width: 1500, height: 2000, words: words(n) });

describe("page words from document.json", () => {
  const doc = [[word("one")], [], [word("three"), { text: "bad" }]];

  it("finds document.json beside the combined PDF", () => {
    expect(documentJsonPath("/tmp/larchet_wms_scan_1/document.pdf")).toBe("/tmp/larchet_wms_scan_1/document.json");
  });

  it("takes the page number from the file name, the position only as fallback", () => {
    // Page 2 could not be prepared: it has no file, so the second file is page 3.
    expect(pageWordsFrom(doc, "/s/page_3.pdf", 2)).toEqual([word("three")]);
    expect(pageWordsFrom(doc, "/s/page_1.pdf", 1)).toEqual([word("one")]);
    expect(pageWordsFrom(doc, "/s/other.pdf", 1)).toEqual([word("one")]);
    expect(pageWordsFrom(doc, "/s/page_2.pdf", 2)).toEqual([]);
    expect(pageWordsFrom(doc, "/s/page_9.pdf", 9)).toEqual([]);
    expect(pageWordsFrom({ not: "a list" }, "/s/page_1.pdf", 1)).toEqual([]);
  });
});

describe("bestOrientation", () => {
  it.each([
    ["most words wins", [3, 9, 2, 1], 1],
    ["the third attempt (180°)", [0, 1, 7, 2], 2],
    ["equal counts: the earlier attempt wins", [2, 5, 5, 5], 1],
    ["all equal and non-zero: the first", [4, 4, 4, 4], 0],
    ["no words anywhere", [0, 0, 0, 0], -1],
  ])("%s", (_name, counts, expected) => {
    expect(bestOrientation(counts.map(page))).toBe(expected);
  });
});
