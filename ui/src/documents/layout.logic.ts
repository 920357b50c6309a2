// The page as spaced text lines, for a language model that reads text, not boxes.

import type { OcrWord } from "./template.logic";

/** A word whose vertical centre lies this close to a row's extent joins the row. */
export const ROW_SLACK = 5;
/** Horizontal pixels per inserted space. */
export const PIXELS_PER_SPACE = 12;
export const MAX_SPACES = 20;

interface Row {
  top: number;
  bottom: number;
  words: OcrWord[];
}

function spacesFor(gap: number): string {
  if (gap <= PIXELS_PER_SPACE) return " ";
  return " ".repeat(Math.min(MAX_SPACES, Math.floor(gap / PIXELS_PER_SPACE)));
}

/**
 * Rebuilds the page's lines with their horizontal spacing: rows by vertical
 * centre, rows top to bottom by their words' average top, words left to right
 * with one space per 12 px of gap (at least one, at most 20). Every row ends
 * with a line break.
 */
export function layoutSpatialText(words: readonly OcrWord[]): string {
  const rows: Row[] = [];
  for (const w of words) {
    const centre = w.y + w.h / 2;
    const row = rows.find((r) => centre >= r.top - ROW_SLACK && centre <= r.bottom + ROW_SLACK);
    if (row) {
      row.words.push(w);
      row.top = Math.min(row.top, w.y);
      row.bottom = Math.max(row.bottom, w.y + w.h);
    } else {
      rows.push({ top: w.y, bottom: w.y + w.h, words: [w] });
    }
  }
  const averageTop = (r: Row) => r.words.reduce((sum, w) => sum + w.y, 0) / r.words.length;
  const ordered = rows.map((r) => ({ r, avg: averageTop(r) })).sort((a, b) => a.avg - b.avg);

  let text = "";
  for (const { r } of ordered) {
    const line = [...r.words].sort((a, b) => a.x - b.x);
    let out = line[0].text;
    for (let i = 1; i < line.length; i++) {
      const prev = line[i - 1];
      out += spacesFor(line[i].x - (prev.x + prev.w)) + line[i].text;
    }
    text += out + "\n";
  }
  return text;
}
