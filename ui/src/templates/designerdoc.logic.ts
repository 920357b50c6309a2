// The template document as the designer writes and reads it, and the name
// lists its zone cards offer. Pure: the screen supplies the values.
import {
  CANONICAL_FIELD_NAMES,
  type Rect,
  type TemplateDocument,
  type TemplateZone as Zone,
  type ZoneColumn,
  buildTemplateDocument,
} from "../documents/template.logic";

export type { Rect, TemplateDocument, TemplateZone as Zone, ZoneColumn } from "../documents/template.logic";
export { CANONICAL_FIELD_NAMES } from "../documents/template.logic";

const isCanonical = (name: string): boolean => (CANONICAL_FIELD_NAMES as readonly string[]).includes(name);

export interface NameOption {
  value: string;
  text: string;
  selected: boolean;
  disabled: boolean;
}

function canonicalOptions(name: string): NameOption[] {
  return CANONICAL_FIELD_NAMES.map((n) => ({ value: n, text: n, selected: n === name, disabled: false }));
}

/** A zone's name list: the canonical names, plus "{name} (Custom)" selected for any other name. */
export function zoneNameOptions(name: string): NameOption[] {
  const options = canonicalOptions(name);
  if (!isCanonical(name)) {
    options.push({ value: name, text: `${name} (Custom)`, selected: true, disabled: false });
  }
  return options;
}

/** A column's name list: a column still called "Col n" asks for a field instead of showing a custom entry. */
export function columnNameOptions(name: string): NameOption[] {
  if (isCanonical(name)) return canonicalOptions(name);
  if (name.startsWith("Col ")) {
    return [{ value: "", text: "Select a field...", selected: true, disabled: true }, ...canonicalOptions(name)];
  }
  return zoneNameOptions(name);
}

export interface DesignerForm {
  anchorText: string;
  anchorRect: Rect | null;
  aiPrompt: string;
  enableAutoPushXero: boolean;
  zones: Zone[];
  width: number;
  height: number;
  rotation: number;
}

/** The document a save writes: texts trimmed, keys in their fixed order. */
export function documentFromForm(f: DesignerForm): TemplateDocument {
  return buildTemplateDocument({
    anchorText: f.anchorText.trim(),
    anchorRect: f.anchorRect,
    aiPrompt: f.aiPrompt.trim(),
    enableAutoPushXero: f.enableAutoPushXero,
    fields: f.zones,
    templateWidth: f.width,
    templateHeight: f.height,
    rotation: f.rotation,
  });
}

/** What a load puts back into the designer. */
export interface LoadedDesign {
  anchorText: string;
  aiPrompt: string;
  enableAutoPushXero: boolean;
  zones: Zone[];
  anchorRect: Rect | null;
  rotation: number;
}

const isNum = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

function asRect(v: unknown): Rect | null {
  if (!v || typeof v !== "object") return null;
  const r = v as Record<string, unknown>;
  return isNum(r.x) && isNum(r.y) && isNum(r.w) && isNum(r.h) ? { x: r.x, y: r.y, w: r.w, h: r.h } : null;
}

function asText(v: unknown): string {
  return typeof v === "string" ? v : v === undefined || v === null ? "" : String(v);
}

// Templates arrive from other terminals through the cloud. A zone or column
// without a usable rectangle cannot be drawn or resized, so it is left out
// rather than breaking every repaint of the screen.
function asZone(v: unknown): Zone | null {
  if (!v || typeof v !== "object") return null;
  const z = v as Record<string, unknown>;
  const rect = asRect(z.rect);
  if (!rect) return null;
  const columns: ZoneColumn[] = [];
  for (const c of Array.isArray(z.columns) ? z.columns : []) {
    const cr = asRect(c?.rect);
    if (cr) columns.push({ id: asText(c.id), name: asText(c.name), rect: cr });
  }
  const zone: Zone = {
    id: asText(z.id),
    name: asText(z.name),
    type: z.type === "multi" ? "multi" : "single",
    rect,
    columns,
  };
  if (typeof z.stopKeywords === "string") zone.stopKeywords = z.stopKeywords;
  return zone;
}

/**
 * Reads `fields_json` for the designer. The older bare-array form opens with
 * no zones and no anchor. Throws when the text is not a JSON object or array.
 */
export function designFromJson(json: string): LoadedDesign {
  const doc: unknown = JSON.parse(json);
  if (!doc || typeof doc !== "object") throw new Error("The template document is not an object");
  const d = (Array.isArray(doc) ? {} : doc) as Record<string, unknown>;
  const zones = Array.isArray(d.fields) ? d.fields.map(asZone).filter((z): z is Zone => z !== null) : [];
  return {
    anchorText: asText(d.anchorText),
    aiPrompt: asText(d.aiPrompt),
    enableAutoPushXero: Boolean(d.enableAutoPushXero),
    zones,
    anchorRect: asRect(d.anchorRect),
    rotation: isNum(d.rotation) ? d.rotation : 0,
  };
}
