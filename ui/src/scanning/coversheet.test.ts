import { describe, expect, it } from "vitest";
import { ONLY_SHEET_TEXT, batchesOf, sheetCodesOf, sheetIdFrom, sheetSplit } from "./coversheet.logic";

const scanWith = (codes: Array<{ text: string; damaged?: boolean } | null>): string =>
  JSON.stringify({
    json: "/t/document.json",
    pdf: "/t/document.pdf",
    preview: "/t/document_preview.jpg",
    single_pages: [],
    routing: { pages: codes.map((code) => ({ jpeg: "/t/p.jpg", width_mm: 127, height_mm: 180, code })) },
  });

describe("sheetIdFrom", () => {
  it("spells ten characters of the unambiguous alphabet, whatever the bytes", () => {
    for (const fill of [0, 8, 18, 21, 24, 27, 31, 255]) {
      const id = sheetIdFrom(new Uint8Array(16).fill(fill));
      expect(id).toMatch(/^[0-9A-HJKMNP-TV-Z]{10}$/);
    }
    expect(sheetIdFrom(Uint8Array.from([0, 1, 9, 10, 17, 18, 31, 32, 63, 255]))).toBe("019AHJZ0ZZ");
  });
  it("refuses too few bytes", () => {
    expect(() => sheetIdFrom(new Uint8Array(9))).toThrow();
  });
});

describe("sheetCodesOf", () => {
  it.each([
    ["a scan without codes", JSON.stringify({ pdf: "/t/document.pdf", single_pages: [] }), false, []],
    ["a result that is only a path", "/t/document.pdf", false, []],
    [
      "sheet codes in page order, each once",
      scanWith([{ text: "CVX1:BBBBBBBBBB" }, null, { text: "CVX1:AAAAAAAAAA" }, { text: "CVX1:BBBBBBBBBB" }]),
      true,
      ["BBBBBBBBBB", "AAAAAAAAAA"],
    ],
    [
      "damaged, foreign and malformed codes are no sheets",
      scanWith([
        { text: "", damaged: true },
        { text: "https://x.test" },
        { text: "CVX1:aaaaaaaaaa" },
        { text: "CVX1:AAAAAAAAAI" },
        { text: "CVX2:AAAAAAAAAA" },
      ]),
      true,
      [],
    ],
  ])("%s", (_name, text, routed, ids) => {
    expect(sheetCodesOf(text)).toEqual({ routed, ids });
  });
});

describe("batchesOf", () => {
  const lead = {
    split: { combined: ["desk@x.test"], single: [], companyIds: ["c-desk"] },
    subject: "Desk",
    notes: "typed",
  };
  const sheets = new Map([
    [
      "AAAAAAAAAA",
      {
        id: "AAAAAAAAAA",
        subject: "A's subject",
        combined_emails: '["a@x.test"]',
        single_page_emails: '["a1@x.test"]',
        company_ids: '["c-a1","c-a2"]',
        company_id: null,
      },
    ],
    [
      "BBBBBBBBBB",
      {
        id: "BBBBBBBBBB",
        subject: "B's subject",
        combined_emails: '["b@x.test"]',
        single_page_emails: "[]",
        company_ids: '["c-b1"]',
        company_id: "c-named",
      },
    ],
  ]);
  it("routes each group by its sheet and the rest by the screen", () => {
    const out = batchesOf(
      {
        batches: [
          {
            sheet: null,
            pdf: "/t/batch_1/document.pdf",
            json: "/t/batch_1/document.json",
            single_pages: ["/t/batch_1/page_1.pdf"],
          },
          {
            sheet: "AAAAAAAAAA",
            pdf: "/t/batch_2/document.pdf",
            json: "",
            single_pages: ["/t/batch_2/page_1.pdf", "/t/batch_2/page_2.pdf"],
          },
          { sheet: "BBBBBBBBBB", pdf: "/t/batch_3/document.pdf", json: "", single_pages: ["/t/batch_3/page_1.pdf"] },
        ],
        sheets: 2,
        notes: [],
      },
      sheets,
      lead,
    );
    expect(out).toEqual([
      { ...lead, scan: { pdf: "/t/batch_1/document.pdf", singlePages: ["/t/batch_1/page_1.pdf"] } },
      {
        scan: { pdf: "/t/batch_2/document.pdf", singlePages: ["/t/batch_2/page_1.pdf", "/t/batch_2/page_2.pdf"] },
        split: { combined: ["a@x.test"], single: ["a1@x.test"], companyIds: ["c-a1", "c-a2"] },
        subject: "A's subject",
        notes: "",
      },
      {
        scan: { pdf: "/t/batch_3/document.pdf", singlePages: ["/t/batch_3/page_1.pdf"] },
        split: { combined: ["b@x.test"], single: [], companyIds: ["c-named"] },
        subject: "B's subject",
        notes: "",
      },
    ]);
  });
  it("makes no batch of a stack that was sheets only", () => {
    expect(
      batchesOf(
        { batches: [], sheets: 1, notes: ["Cover sheet AAAAAAAAAA (page 1) has no pages after it"] },
        sheets,
        lead,
      ),
    ).toEqual([]);
    expect(ONLY_SHEET_TEXT).toMatch(/only a cover sheet/);
  });
  it("a sheet's company replaces its recipients' companies only when one is named", () => {
    expect(sheetSplit({ id: "X", company_id: "", company_ids: '["c-1"]' }).companyIds).toEqual(["c-1"]);
    expect(sheetSplit({ id: "X", company_id: "c-9", company_ids: '["c-1"]' }).companyIds).toEqual(["c-9"]);
  });
});
