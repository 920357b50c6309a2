// The shapes shared by recognition, the template designer and extraction:
// recognised words, and the template document stored in OcrTemplates.fields_json.

import type { OcrPageResult, OcrWord } from "../data/bridge";

export type { OcrPageResult, OcrWord };

/** Pixels of the sample image at its natural size, w and h positive. */
export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface ZoneColumn {
  /** "col_" + creation milliseconds. */
  id: string;
  name: string;
  rect: Rect;
}

/** "single" is one text; "multi" is a table with one value per text row. Other values read nothing. */
export type ZoneType = "single" | "multi";

export interface TemplateZone {
  /** "field_" + milliseconds, or "ai_field_" + milliseconds + "_" + ordinal for zones placed by the AI. */
  id: string;
  name: string;
  type: ZoneType;
  rect: Rect;
  /** Only meaningful for "multi". */
  columns: ZoneColumn[];
  /** Comma-separated words that end a table early; absent until the user has typed into the field. */
  stopKeywords?: string;
}

/** The object the designer writes, keys in this order. */
export interface TemplateDocument {
  anchorText: string;
  /** Where the anchor is searched; null searches the whole page. */
  anchorRect: Rect | null;
  aiPrompt: string;
  enableAutoPushXero: boolean;
  fields: TemplateZone[];
  templateWidth: number;
  templateHeight: number;
  /** 0, 90, 180 or 270; informational, extraction ignores it. */
  rotation: number;
}

/** What fields_json may hold: the document, or the older form that is a bare array of zones. */
export type StoredTemplateDocument = TemplateDocument | TemplateZone[];

import type { OcrTemplateRow } from "../data/repo/templates";
export type { OcrTemplateRow };

/** Only what matching and extraction read from a row. */
export type TemplateSource = Pick<OcrTemplateRow, "name" | "fields_json">;

/**
 * What a template reads off a page: zone name -> value, in insertion order. A
 * single-line zone gives a text; a table gives a list of row texts, or one
 * list per column name. A later zone of the same name replaces the value and
 * keeps the first place, as Map does; when a column and a text share a name,
 * the later zone wins.
 */
export type ResultMap = Map<string, string | string[]>;

/** Offered in this order in the designer's lists; a new zone takes the first. */
export const CANONICAL_FIELD_NAMES = [
  "Consultant",
  "Order No",
  "Invoice No",
  "Date",
  "Due Date",
  "Customer Reference",
  "Order Details",
  "Invoice Total",
  "Line Item: SKU",
  "Line Item: Description",
  "Line Item: Quantity",
  "Line Item: Unit Amount",
  "Line Item: Total",
] as const;

/**
 * A stored document as the readers see it, whichever form it was saved in.
 * Sizes are undefined when absent or unusable, so a bare array never scales.
 */
export interface TemplateView {
  /** Saved in the older form: extraction reads its zones, the designer opens it without any. */
  bareArray: boolean;
  anchorText: string;
  anchorRect: Rect | null;
  aiPrompt: string;
  enableAutoPushXero: boolean;
  zones: TemplateZone[];
  templateWidth?: number;
  templateHeight?: number;
  rotation: number;
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// A size that is missing, zero or not a number would only give an infinite or
// NaN scale; treating it as absent keeps the zones at their stored place.
function size(v: unknown): number | undefined {
  return typeof v === "number" && Number.isFinite(v) && v > 0 ? v : undefined;
}

/**
 * Reads fields_json. Throws on text that is not JSON or holds neither an
 * object nor an array, which callers treat as a template they cannot use.
 */
export function parseTemplateDocument(fieldsJson: string): TemplateView {
  const doc: unknown = JSON.parse(fieldsJson);
  if (Array.isArray(doc)) {
    return {
      bareArray: true,
      anchorText: "",
      anchorRect: null,
      aiPrompt: "",
      enableAutoPushXero: false,
      zones: doc as TemplateZone[],
      rotation: 0,
    };
  }
  if (!isRecord(doc)) throw new Error("Template document is not an object");
  return {
    bareArray: false,
    anchorText: typeof doc.anchorText === "string" ? doc.anchorText : "",
    anchorRect: isRecord(doc.anchorRect) ? (doc.anchorRect as unknown as Rect) : null,
    aiPrompt: typeof doc.aiPrompt === "string" ? doc.aiPrompt : "",
    enableAutoPushXero: doc.enableAutoPushXero === true,
    zones: Array.isArray(doc.fields) ? (doc.fields as TemplateZone[]) : [],
    templateWidth: size(doc.templateWidth),
    templateHeight: size(doc.templateHeight),
    rotation: typeof doc.rotation === "number" ? doc.rotation : 0,
  };
}

/** The document in the designer's key order, ready for JSON.stringify. */
export function buildTemplateDocument(doc: TemplateDocument): TemplateDocument {
  return {
    anchorText: doc.anchorText,
    anchorRect: doc.anchorRect,
    aiPrompt: doc.aiPrompt,
    enableAutoPushXero: doc.enableAutoPushXero,
    fields: doc.fields,
    templateWidth: doc.templateWidth,
    templateHeight: doc.templateHeight,
    rotation: doc.rotation,
  };
}

/** The page's extent when the decoder gave no size: the furthest right and bottom word edges. */
export function wordsExtent(words: readonly OcrWord[]): { right: number; bottom: number } {
  let right = -Infinity;
  let bottom = -Infinity;
  for (const w of words) {
    right = Math.max(right, w.x + w.w);
    bottom = Math.max(bottom, w.y + w.h);
  }
  return { right, bottom };
}

/** A ratio far outside what one page size can explain means a mismatched sample; then nothing is scaled. */
export function guardScale(s: number): number {
  return s > 5 || s < 0.2 || !Number.isFinite(s) ? 1 : s;
}
