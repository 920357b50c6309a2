// Which supplier template a recognised page belongs to.

import {
  type OcrWord,
  type Rect,
  type TemplateSource,
  type TemplateView,
  guardScale,
  parseTemplateDocument,
  wordsExtent,
} from "./template.logic";
import { reportError } from "../data/diagnostics";

/** How far around the drawn anchor region the anchor is still looked for, in page pixels. */
export const ANCHOR_MARGIN = 150;

const joinLower = (words: readonly OcrWord[]) =>
  words
    .map((w) => w.text)
    .join(" ")
    .toLowerCase();

/**
 * The anchor region on the page: scaled by the page-to-sample ratio of each
 * axis (each guarded on its own) and widened by the margin on every side.
 */
export function anchorSearchRegion(
  doc: Pick<TemplateView, "anchorRect" | "templateWidth" | "templateHeight">,
  words: readonly OcrWord[],
  width: number | undefined,
  height: number | undefined,
): Rect | null {
  const r = doc.anchorRect;
  if (!r) return null;
  let sx = 1;
  let sy = 1;
  if (doc.templateWidth !== undefined && doc.templateHeight !== undefined && words.length > 0) {
    const extent = wordsExtent(words);
    const W = width || extent.right;
    const H = height || extent.bottom;
    sx = guardScale(W / doc.templateWidth);
    sy = guardScale(H / doc.templateHeight);
  }
  return {
    x: r.x * sx - ANCHOR_MARGIN,
    y: r.y * sy - ANCHOR_MARGIN,
    w: r.w * sx + 2 * ANCHOR_MARGIN,
    h: r.h * sy + 2 * ANCHOR_MARGIN,
  };
}

function overlaps(w: OcrWord, r: Rect): boolean {
  const ow = Math.min(w.x + w.w, r.x + r.w) - Math.max(w.x, r.x);
  const oh = Math.min(w.y + w.h, r.y + r.h) - Math.max(w.y, r.y);
  return ow > 0 && oh > 0;
}

function parseOrLog(t: TemplateSource): TemplateView | null {
  try {
    return parseTemplateDocument(t.fields_json);
  } catch {
    reportError("Failed to parse template JSON for", t.name);
    return null;
  }
}

/**
 * Inbound rule: the first template whose trimmed anchor text occurs (case
 * ignored) among the page's words, or among those overlapping its anchor
 * region when it has one. An empty anchor never matches.
 */
export function matchTemplate<T extends TemplateSource>(
  words: readonly OcrWord[],
  width: number | undefined,
  height: number | undefined,
  templates: readonly T[],
): T | null {
  const pageText = joinLower(words);
  for (const t of templates) {
    const doc = parseOrLog(t);
    if (!doc) continue;
    const anchor = doc.anchorText.trim();
    if (!anchor) continue;
    const region = anchorSearchRegion(doc, words, width, height);
    const text = region ? joinLower(words.filter((w) => overlaps(w, region))) : pageText;
    if (text.includes(anchor.toLowerCase())) return t;
  }
  return null;
}

/**
 * Words top to bottom; words whose tops are less than 10 px apart count as one
 * line and go left to right. This is also the order in which the scan queue
 * hands a page's words to the AI.
 */
export function readingOrder(words: readonly OcrWord[]): OcrWord[] {
  return [...words].sort((a, b) => (Math.abs(a.y - b.y) < 10 ? a.x - b.x : a.y - b.y));
}

/**
 * Scan-queue rule: only templates marked for auto push, matched by their
 * anchor anywhere on the page; region and sample size play no part.
 */
export function matchAutoPushTemplate<T extends TemplateSource>(
  words: readonly OcrWord[],
  templates: readonly T[],
): T | null {
  const pageText = joinLower(readingOrder(words));
  for (const t of templates) {
    let doc: TemplateView;
    try {
      doc = parseTemplateDocument(t.fields_json);
    } catch {
      continue;
    }
    if (!doc.enableAutoPushXero) continue;
    const anchor = doc.anchorText.trim().toLowerCase();
    if (anchor && pageText.includes(anchor)) return t;
  }
  return null;
}
