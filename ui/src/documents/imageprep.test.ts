import { describe, expect, it } from "vitest";
import { jpegNameForPdf, scaledHeight } from "./imageprep.logic";

describe("scaledHeight", () => {
  it.each([
    [3000, 2001, 1001], // 1000.5: halves go up
    [3000, 2000, 1000],
    [3000, 2003, 1002], // 1001.5
    [1000, 1500, 2250],
    [1500, 1001, 1001], // already at width
    [2480, 3508, 2122], // A4 at 300 dpi: 2121.77
    [1499, 1, 1], // 1.0007
    [4000, 1, 0], // 0.375 rounds down
    [1, 1, 1500],
    [3, 1, 500],
    [7, 3, 643], // 642.857
  ])("%i x %i -> 1500 x %i", (w, h, expected) => {
    expect(scaledHeight(w, h)).toBe(expected);
  });

  it("finds the exact half even where floating point might not", () => {
    // Every w that divides 2 * h * 1500 with an odd quotient gives an exact .5.
    for (let w = 1; w <= 3000; w++) {
      for (const h of [1, 333, 1001, 2001]) {
        const twice = 2 * h * 1500;
        if (twice % w === 0 && (twice / w) % 2 === 1) expect(scaledHeight(w, h)).toBe((twice / w + 1) / 2);
      }
    }
  });

  it("refuses sizes an image cannot have", () => {
    expect(() => scaledHeight(0, 100)).toThrow();
    expect(() => scaledHeight(100, 0)).toThrow();
    expect(() => scaledHeight(Number.NaN, 100)).toThrow();
  });
});

describe("jpegNameForPdf", () => {
  it.each([
    ["invoice.pdf", "invoice.jpg"],
    ["Invoice.PDF", "Invoice.jpg"],
    ["scan.Pdf", "scan.jpg"],
    ["a.pdf.pdf", "a.pdf.jpg"],
    ["notes.pdfx", "notes.pdfx"],
    ["photo.jpg", "photo.jpg"],
  ])("%s -> %s", (name, expected) => {
    expect(jpegNameForPdf(name)).toBe(expected);
  });
});
