import { describe, expect, it } from "vitest";
import type { OcrWord } from "./template.logic";
import { layoutSpatialText } from "./layout.logic";

const word = (text: string, x: number, y: number, w = 100, h = 20): OcrWord => ({ text, x, y, w, h });

describe("layoutSpatialText spacing", () => {
  it.each([
    [0, 1],
    [12, 1],
    [13, 1],
    [23, 1],
    [24, 2],
    [35, 2],
    [36, 3],
    [239, 19],
    [240, 20],
    [5000, 20],
    [-30, 1], // overlapping boxes still get a space
  ])("a gap of %d px gives %d space(s)", (gap, spaces) => {
    const text = layoutSpatialText([word("left", 0, 100), word("right", 100 + gap, 100)]);
    expect(text).toBe("left" + " ".repeat(spaces) + "right\n");
  });

  it("measures each gap from the previous word's right edge, words ordered by x, without indentation", () => {
    const words = [word("c", 400, 10, 50), word("a", 300, 10, 40), word("b", 352, 12, 24)];
    // a: 300..340, b: 352..376 (gap 12), c: 400..450 (gap 24)
    expect(layoutSpatialText(words)).toBe("a b  c\n");
  });

  it("is empty for no words", () => {
    expect(layoutSpatialText([])).toBe("");
  });
});

describe("layoutSpatialText rows", () => {
  // The first word spans y 100..120; a word joins while its centre is within 95..125.
  it.each([
    ["centre 5 px below the bottom", 115, true],
    ["centre 6 px below the bottom", 116, false],
    ["centre 5 px above the top", 85, true],
    ["centre 6 px above the top", 84, false],
  ])("a word with its %s joins the row: %s", (_what, y, joins) => {
    const text = layoutSpatialText([word("first", 0, 100), word("second", 200, y)]);
    expect(text).toBe(joins ? "first        second\n" : y > 100 ? "first\nsecond\n" : "second\nfirst\n");
  });

  it("grows a row's extent with each word, so neighbouring lines can merge", () => {
    const words = [
      word("A1", 0, 100), // row 100..120
      word("B1", 300, 112), // centre 122: joins, extent now 100..132
      word("C1", 600, 125), // centre 135: joins only because of B1
      word("D1", 0, 200),
    ];
    expect(layoutSpatialText(words)).toBe("A1" + " ".repeat(16) + "B1" + " ".repeat(16) + "C1\nD1\n");
  });

  it("puts a word into the first row it fits, in creation order", () => {
    const words = [word("top", 0, 100), word("low", 0, 130), word("both", 300, 115)];
    // "both" (centre 125) fits 100..120 +5 and 130..150 -5; the first row takes it
    expect(layoutSpatialText(words)).toBe("top" + " ".repeat(16) + "both\nlow\n");
  });

  it("orders rows by the average top of their words, not by creation", () => {
    const words = [word("footer", 0, 900), word("header", 0, 50), word("middle", 0, 400), word("rest", 150, 410)];
    expect(layoutSpatialText(words)).toBe("header\nmiddle    rest\nfooter\n");
  });
});
