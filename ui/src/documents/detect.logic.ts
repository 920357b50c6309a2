// Turning the field detection reply into zones: the model reads the values,
// the page's own words say where they are.

import type { OcrWord, Rect, TemplateZone } from "./template.logic";
import { cleanFieldDetectionReply } from "./wire.logic";

/** The model's answer: an anchor for the supplier and field name -> value as printed. */
export interface FieldDetectionReply {
  anchorText: string;
  /** In the reply's order; values are as the model wrote them. */
  fields: Record<string, unknown>;
}

/** Pixels added on every side of the matched words. */
export const ZONE_PADDING = 5;

/**
 * Cleans and parses the model text. Throws on text that is not a JSON object;
 * a missing anchor reads as empty text and missing fields as none.
 */
export function parseFieldDetectionReply(text: string): FieldDetectionReply {
  const reply: unknown = JSON.parse(cleanFieldDetectionReply(text));
  if (typeof reply !== "object" || reply === null || Array.isArray(reply)) {
    throw new Error("The AI reply is not a JSON object");
  }
  const r = reply as Record<string, unknown>;
  const fields = r.fields;
  return {
    anchorText: typeof r.anchorText === "string" ? r.anchorText : "",
    fields:
      typeof fields === "object" && fields !== null && !Array.isArray(fields)
        ? (fields as Record<string, unknown>)
        : {},
  };
}

/** Words this short ("R", "of", "12") occur inside too many others to locate anything. */
const MIN_MATCH_LENGTH = 3;

/**
 * A recognised word belongs to a value when it contains, or is contained in,
 * one of the value's words (case ignored). Both sides must be at least 3
 * characters: a short value word such as the "R" of "R 1 234,56" would
 * otherwise hit every word holding that letter and stretch the zone over the
 * page, and a value made only of short words places no zone.
 */
function isHit(word: OcrWord, valueWords: string[]): boolean {
  const t = word.text.toLowerCase();
  return t.length >= MIN_MATCH_LENGTH && valueWords.some((v) => v.includes(t) || t.includes(v));
}

function boundingBox(words: OcrWord[]): Rect {
  const left = Math.min(...words.map((w) => w.x));
  const top = Math.min(...words.map((w) => w.y));
  const right = Math.max(...words.map((w) => w.x + w.w));
  const bottom = Math.max(...words.map((w) => w.y + w.h));
  return {
    x: left - ZONE_PADDING,
    y: top - ZONE_PADDING,
    w: right - left + 2 * ZONE_PADDING,
    h: bottom - top + 2 * ZONE_PADDING,
  };
}

/**
 * One single-line zone per field whose value was found on the page, around all
 * its matching words, named by the field's key. `nowMs` is the moment of
 * placing, which names the zones "ai_field_{ms}_{n}".
 */
export function placeDetectedZones(
  fields: Record<string, unknown>,
  words: readonly OcrWord[],
  nowMs: number = Date.now(),
): TemplateZone[] {
  const zones: TemplateZone[] = [];
  for (const [name, value] of Object.entries(fields)) {
    if (typeof value !== "string" || value.trim() === "") continue;
    const valueWords = value
      .toLowerCase()
      .split(/\s+/)
      .filter((v) => v.length >= MIN_MATCH_LENGTH);
    const hits = words.filter((w) => isHit(w, valueWords));
    if (hits.length === 0) continue;
    zones.push({
      id: `ai_field_${nowMs}_${zones.length}`,
      name,
      type: "single",
      rect: boundingBox(hits),
      columns: [],
    });
  }
  return zones;
}

export const FIELDS_APPLIED_ALERT =
  "AI has detected the fields and applied them to the canvas. Please review, adjust, and save the template!";

const NOT_LOCATED_ALERT =
  "AI successfully read the fields, but couldn't physically locate them on the image! This happens if the text is rotated sideways or blurry, and the local scanner engine couldn't detect the words. The AI successfully extracted:";

/** The alert after placing: success, or the values the AI read when none could be located. */
export function fieldDetectionAlert(placed: readonly TemplateZone[], fields: Record<string, unknown>): string {
  if (placed.length > 0) return FIELDS_APPLIED_ALERT;
  return NOT_LOCATED_ALERT + "\n\n" + JSON.stringify(fields, null, 2);
}

/** The content of the designer's "drawn_fields_debug.txt". */
export function drawnFieldsDebugText(placed: readonly TemplateZone[]): string {
  return JSON.stringify(placed, null, 2);
}
