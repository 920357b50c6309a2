// The designer's canvas as a state machine fed with pointer positions in
// sample pixels: hit testing, the four resize rules, drawing zones, columns
// and the anchor region, zoom and the rotation counter. The screen module
// turns DOM events into these calls and paints whatever state comes back.
import type { Rect, Zone } from "./designerdoc.logic";

export type Corner = "top-left" | "top-right" | "bottom-left" | "bottom-right";
/** Corners are tried in this order, so the first hit wins where corners overlap. */
export const CORNERS: readonly Corner[] = ["top-left", "top-right", "bottom-left", "bottom-right"];

/** A press this close to a corner (in sample pixels, on both axes) grabs it. */
export const CORNER_TOLERANCE = 15;
/** Rectangles are never narrower or lower than this; drawn ones must exceed it. */
export const MIN_SIZE = 10;
export const ZOOM_STEP = 0.2;
export const ZOOM_FLOOR = 0.2;

export interface Point {
  x: number;
  y: number;
}

/** What a drag that starts away from every corner creates. */
export type Armed = { kind: "zone" } | { kind: "anchor" } | { kind: "column"; zone: number };

export type Gesture =
  | { kind: "idle" }
  | { kind: "drawing"; start: Point; rect: Rect }
  | { kind: "resizing"; target: "anchor" | number; corner: Corner };

export interface CanvasState {
  zones: Zone[];
  anchorRect: Rect | null;
  armed: Armed;
  gesture: Gesture;
  zoom: number;
  rotation: number;
}

export function initialState(): CanvasState {
  return {
    zones: [],
    anchorRect: null,
    armed: { kind: "zone" },
    gesture: { kind: "idle" },
    zoom: 1,
    rotation: 0,
  };
}

export function cornerPoint(r: Rect, c: Corner): Point {
  return {
    x: c === "top-left" || c === "bottom-left" ? r.x : r.x + r.w,
    y: c === "top-left" || c === "top-right" ? r.y : r.y + r.h,
  };
}

/** The first corner of `r` within the tolerance of `p`, or null. */
export function hitCorner(r: Rect, p: Point): Corner | null {
  for (const c of CORNERS) {
    const q = cornerPoint(r, c);
    if (Math.abs(p.x - q.x) < CORNER_TOLERANCE && Math.abs(p.y - q.y) < CORNER_TOLERANCE) return c;
  }
  return null;
}

/** The rectangle spanned by two points. */
export function spanRect(a: Point, b: Point): Rect {
  return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), w: Math.abs(b.x - a.x), h: Math.abs(b.y - a.y) };
}

/**
 * The rectangle after dragging `corner` to `p`. A left or top edge follows
 * the pointer only while the size it leaves exceeds the minimum (otherwise it
 * stays put); a right or bottom edge follows it but never closer than the
 * minimum.
 */
export function resizeRect(r: Rect, corner: Corner, p: Point): Rect {
  const out = { ...r };
  const pullLeft = (): void => {
    const w = r.w + (r.x - p.x);
    if (w > MIN_SIZE) {
      out.x = p.x;
      out.w = w;
    }
  };
  const pullTop = (): void => {
    const h = r.h + (r.y - p.y);
    if (h > MIN_SIZE) {
      out.y = p.y;
      out.h = h;
    }
  };
  switch (corner) {
    case "top-left":
      pullLeft();
      pullTop();
      break;
    case "top-right":
      pullTop();
      out.w = Math.max(MIN_SIZE, p.x - r.x);
      break;
    case "bottom-left":
      pullLeft();
      out.h = Math.max(MIN_SIZE, p.y - r.y);
      break;
    case "bottom-right":
      out.w = Math.max(MIN_SIZE, p.x - r.x);
      out.h = Math.max(MIN_SIZE, p.y - r.y);
      break;
  }
  return out;
}

/** Press: the anchor's corners first, then the zones from the last to the first; otherwise a new drawing. */
export function press(s: CanvasState, p: Point): CanvasState {
  if (s.anchorRect) {
    const c = hitCorner(s.anchorRect, p);
    if (c) return { ...s, gesture: { kind: "resizing", target: "anchor", corner: c } };
  }
  for (let i = s.zones.length - 1; i >= 0; i--) {
    const c = hitCorner(s.zones[i].rect, p);
    if (c) return { ...s, gesture: { kind: "resizing", target: i, corner: c } };
  }
  return { ...s, gesture: { kind: "drawing", start: p, rect: { x: p.x, y: p.y, w: 0, h: 0 } } };
}

export function move(s: CanvasState, p: Point): CanvasState {
  const g = s.gesture;
  if (g.kind === "drawing") return { ...s, gesture: { ...g, rect: spanRect(g.start, p) } };
  if (g.kind !== "resizing") return s;
  if (g.target === "anchor") {
    return s.anchorRect ? { ...s, anchorRect: resizeRect(s.anchorRect, g.corner, p) } : s;
  }
  const zones = s.zones.slice();
  const z = zones[g.target];
  if (!z) return s;
  zones[g.target] = { ...z, rect: resizeRect(z.rect, g.corner, p) };
  return { ...s, zones };
}

/**
 * Release: a resize simply ends; a drawing becomes the anchor region, a
 * column of the target zone or a new zone when it is larger than the minimum
 * both ways. A too-small drawing ends column mode but leaves anchor mode armed.
 * `now` (milliseconds) names what is created.
 */
export function release(s: CanvasState, now: number): CanvasState {
  const g = s.gesture;
  const idle: CanvasState = { ...s, gesture: { kind: "idle" } };
  if (g.kind !== "drawing") return idle;
  const r = g.rect;
  const bigEnough = r.w > MIN_SIZE && r.h > MIN_SIZE;
  const a = s.armed;
  if (!bigEnough) return a.kind === "column" ? { ...idle, armed: { kind: "zone" } } : idle;
  if (a.kind === "anchor") return { ...idle, anchorRect: r, armed: { kind: "zone" } };
  if (a.kind === "column") {
    const zones = s.zones.slice();
    const z = zones[a.zone];
    if (z) {
      const column = { id: "col_" + now, name: "Col " + (z.columns.length + 1), rect: r };
      zones[a.zone] = { ...z, columns: [...z.columns, column] };
    }
    return { ...idle, zones, armed: { kind: "zone" } };
  }
  const zone: Zone = { id: "field_" + now, name: "Consultant", type: "single", rect: r, columns: [] };
  return { ...idle, zones: [...s.zones, zone] };
}

/** The anchor button toggles anchor mode; arming it disarms column mode. */
export function toggleAnchorMode(s: CanvasState): CanvasState {
  return { ...s, armed: s.armed.kind === "anchor" ? { kind: "zone" } : { kind: "anchor" } };
}

/** "+ Draw Column" arms column mode for one zone (disarming anchor mode). */
export function armColumn(s: CanvasState, zone: number): CanvasState {
  return { ...s, armed: { kind: "column", zone } };
}

export function columnTarget(s: CanvasState): number | null {
  return s.armed.kind === "column" ? s.armed.zone : null;
}

/** Removes a zone; column mode ends when it was the target and follows it when an earlier zone goes. */
export function deleteZone(s: CanvasState, i: number): CanvasState {
  const zones = s.zones.filter((_, j) => j !== i);
  let armed = s.armed;
  if (armed.kind === "column") {
    if (armed.zone === i) armed = { kind: "zone" };
    else if (armed.zone > i) armed = { kind: "column", zone: armed.zone - 1 };
  }
  return { ...s, zones, armed };
}

export function deleteColumn(s: CanvasState, zone: number, col: number): CanvasState {
  return updateZone(s, zone, (z) => ({ ...z, columns: z.columns.filter((_, j) => j !== col) }));
}

export function updateZone(s: CanvasState, i: number, fn: (z: Zone) => Zone): CanvasState {
  if (!s.zones[i]) return s;
  const zones = s.zones.slice();
  zones[i] = fn(zones[i]);
  return { ...s, zones };
}

export function zoomIn(s: CanvasState): CanvasState {
  return { ...s, zoom: roundZoom(s.zoom + ZOOM_STEP) };
}

export function zoomOut(s: CanvasState): CanvasState {
  return { ...s, zoom: Math.max(ZOOM_FLOOR, roundZoom(s.zoom - ZOOM_STEP)) };
}

// Steps of 0.2 in binary floating point drift (0.2 * 3 = 0.6000000000000001);
// whole steps keep the floor comparison and the displayed sizes exact.
function roundZoom(z: number): number {
  return Math.round(z * 1e6) / 1e6;
}

/** A column mode aims at one zone: once the zones change under it, zone mode instead. */
export function disarmColumn(a: Armed): Armed {
  return a.kind === "column" ? { kind: "zone" } : a;
}

/** Every zone gone, and any column mode aimed at one with them; the anchor region stays. */
export function withoutZones(s: CanvasState): CanvasState {
  return { ...s, zones: [], armed: disarmColumn(s.armed) };
}

/**
 * A quarter turn of the sample: the counter advances and every zone goes
 * (they no longer sit on the same words).
 */
export function rotated(s: CanvasState): CanvasState {
  return { ...withoutZones(s), gesture: { kind: "idle" }, rotation: (s.rotation + 90) % 360 };
}

/** A pointer position on the displayed surface in sample pixels, whatever the zoom. */
export function toSample(
  client: Point,
  surface: { left: number; top: number; width: number; height: number },
  natural: { width: number; height: number },
): Point {
  return {
    x: (client.x - surface.left) * (natural.width / surface.width),
    y: (client.y - surface.top) * (natural.height / surface.height),
  };
}
