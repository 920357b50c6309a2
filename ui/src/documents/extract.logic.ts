// Reading a template's zones off a recognised page. This module is also the
// one entry point to template matching, mapping and the number and date
// readers, so screens import extraction from one place.

import {
  type OcrWord,
  type Rect,
  type ResultMap,
  type TemplateSource,
  type TemplateZone,
  guardScale,
  parseTemplateDocument,
  wordsExtent,
} from "./template.logic";

export * from "./template.logic";
export * from "./numbers.logic";
export * from "./match.logic";
export * from "./mapping.logic";

/** Words of one table row have tops less than this many page pixels from the row's first word. */
export const ROW_TOLERANCE = 15;
/** Rows starting this far above the highest column are the table's printed header. */
export const HEADER_ALLOWANCE = 10;
/** A word belongs to a column when more than this share of its width lies in the column's band. */
export const COLUMN_OVERLAP_SHARE = 0.3;

/** The part of a word's area inside the box, against half its own area. */
function mostlyInside(w: OcrWord, box: Rect): boolean {
  const ix = Math.max(0, Math.min(w.x + w.w, box.x + box.w) - Math.max(w.x, box.x));
  const iy = Math.max(0, Math.min(w.y + w.h, box.y + box.h) - Math.max(w.y, box.y));
  return ix * iy > (w.w * w.h) / 2;
}

/**
 * Moves the bottom of a table box up to the first stop word at or below its
 * top. Returns the new height; a table never grows.
 */
function cutAtStopKeywords(box: Rect, stopKeywords: string, words: readonly OcrWord[]): number {
  const keywords = stopKeywords
    .split(",")
    .map((k) => k.trim().toLowerCase())
    .filter((k) => k !== "");
  if (keywords.length === 0) return box.h;
  let cut = box.y + box.h;
  for (const w of words) {
    if (w.y < box.y) continue;
    const t = w.text.toLowerCase().trim();
    if (w.y < cut && keywords.some((k) => t.includes(k) || k.includes(t))) cut = w.y;
  }
  return cut - box.y;
}

function joinByX(words: OcrWord[]): string {
  return words
    .sort((a, b) => a.x - b.x)
    .map((w) => w.text)
    .join(" ");
}

/** Rows keyed by their first word, which is the topmost since words arrive sorted by y. */
function groupRows(zoneWords: OcrWord[]): OcrWord[][] {
  const rows: OcrWord[][] = [];
  for (const w of [...zoneWords].sort((a, b) => a.y - b.y)) {
    const row = rows.find((r) => Math.abs(r[0].y - w.y) < ROW_TOLERANCE);
    if (row) row.push(w);
    else rows.push([w]);
  }
  return rows;
}

/** A column list shared by every column of that name; a text entry of the same name gives way to it. */
function columnList(result: ResultMap, name: string): string[] {
  const existing = result.get(name);
  if (Array.isArray(existing)) return existing;
  const list: string[] = [];
  result.set(name, list);
  return list;
}

function readTable(zone: TemplateZone, zoneWords: OcrWord[], s: number, result: ResultMap): void {
  const rows = groupRows(zoneWords);
  const columns = Array.isArray(zone.columns) ? zone.columns : [];
  if (columns.length === 0) {
    result.set(
      zone.name,
      rows.map((r) => joinByX(r)),
    );
    return;
  }
  const lists = columns.map((c) => columnList(result, c.name));
  // Columns are drawn on the sample; the running shift of the zones does not move them.
  const headerLine = Math.min(...columns.map((c) => c.rect.y)) * s - HEADER_ALLOWANCE;
  for (const row of rows) {
    if (row[0].y < headerLine) continue;
    columns.forEach((c, i) => {
      const left = c.rect.x * s;
      const right = left + c.rect.w * s;
      const cell = row.filter((w) => Math.min(right, w.x + w.w) - Math.max(left, w.x) > COLUMN_OVERLAP_SHARE * w.w);
      lists[i].push(joinByX(cell));
    });
  }
}

/**
 * Reads every zone of the template off the page. Zones are taken top edge
 * first; a table cut short by a stop keyword pulls every later zone up by the
 * height it lost, since its printed rows were fewer than on the sample.
 * Unparseable documents read nothing.
 */
export function extractTemplateFields(
  words: readonly OcrWord[],
  template: TemplateSource,
  width: number | undefined,
): ResultMap {
  const result: ResultMap = new Map();
  let zones: TemplateZone[];
  let s = 1;
  try {
    const doc = parseTemplateDocument(template.fields_json);
    zones = doc.zones;
    if (
      doc.templateWidth !== undefined &&
      doc.templateHeight !== undefined &&
      doc.templateWidth !== 1 &&
      doc.templateHeight !== 1 &&
      words.length > 0
    ) {
      s = guardScale((width || wordsExtent(words).right) / doc.templateWidth);
    }
  } catch {
    return result;
  }

  let shift = 0;
  const ordered = zones.filter((z) => z && z.rect).sort((a, b) => a.rect.y - b.rect.y);
  for (const zone of ordered) {
    const box: Rect = {
      x: zone.rect.x * s,
      y: zone.rect.y * s + shift,
      w: zone.rect.w * s,
      h: zone.rect.h * s,
    };
    if (zone.type === "multi" && typeof zone.stopKeywords === "string" && zone.stopKeywords !== "") {
      const h = cutAtStopKeywords(box, zone.stopKeywords, words);
      shift -= box.h - h;
      box.h = h;
    }
    const inside = words.filter((w) => mostlyInside(w, box));
    if (zone.type === "single") {
      const text = inside
        .sort((a, b) => a.y - b.y || a.x - b.x)
        .map((w) => w.text)
        .join(" ");
      result.set(zone.name, text);
    } else if (zone.type === "multi") {
      readTable(zone, inside, s, result);
    }
  }
  return result;
}
