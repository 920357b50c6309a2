// The designer's one state object and what keeps the screen in step with it:
// the sample image and its drawing surface, the zoom, the zone list and the
// mode buttons. The other designer modules change the state through here.
import { el } from "../shell/dom";
import * as L from "./designer.logic";
import { paint } from "./designer.paint";
import { renderZoneList } from "./designer.zones";
import type { Zone } from "./designerdoc.logic";

export const designer = {
  canvas: L.initialState(),
  /** True while a sample is shown (after a scan, an upload or a load with a background). */
  hasSample: false,
  /** The template a save updates; null for a new one. */
  editingId: null as string | null,
};

export const ids = {
  scanner: "tpl-scanner",
  scan: "tpl-scan",
  rotate: "tpl-rotate",
  upload: "tpl-upload",
  file: "tpl-file",
  ai: "tpl-ai",
  save: "tpl-save",
  zoomIn: "tpl-zoom-in",
  zoomOut: "tpl-zoom-out",
  list: "tpl-list",
  remove: "tpl-delete",
  name: "tpl-name",
  autoPush: "tpl-autopush",
  anchor: "tpl-anchor",
  anchorDraw: "tpl-anchor-draw",
  aiRules: "tpl-ai-rules",
  zones: "tpl-zone-list",
  placeholder: "tpl-placeholder",
  frame: "tpl-frame",
  image: "tpl-image",
  canvas: "tpl-canvas",
} as const;

export const image = (): HTMLImageElement => el<HTMLImageElement>(ids.image);
export const surface = (): HTMLCanvasElement => el<HTMLCanvasElement>(ids.canvas);

/** The placeholder's text; `busy` adds the spinner while a scan or an upload runs. */
export function setPlaceholder(text: string, busy = false): void {
  const p = el(ids.placeholder);
  p.textContent = text;
  p.classList.toggle("tpl-busy", busy);
}

/** Disables `id` and shows its spinner until the returned function is called. */
export function busyButton(id: string): () => void {
  const b = el<HTMLButtonElement>(id);
  b.disabled = true;
  b.classList.add("tpl-busy");
  return () => {
    b.disabled = false;
    b.classList.remove("tpl-busy");
  };
}

export function repaint(): void {
  const ctx = surface().getContext("2d");
  if (ctx) paint(ctx, designer.canvas);
}

/** The image, the surface and their frame at natural size x zoom; stored rectangles never change. */
export function resizeDisplay(): void {
  const img = image();
  if (!img.naturalWidth) return;
  const w = `${img.naturalWidth * designer.canvas.zoom}px`;
  const h = `${img.naturalHeight * designer.canvas.zoom}px`;
  for (const e of [img, surface(), el(ids.frame)]) {
    e.style.width = w;
    e.style.height = h;
  }
}

export function update(next: L.CanvasState, { list = false } = {}): void {
  designer.canvas = next;
  const armed = next.armed.kind === "anchor";
  const anchorButton = el(ids.anchorDraw);
  anchorButton.textContent = armed ? "Drawing... (Drag)" : "Draw Region";
  anchorButton.classList.toggle("armed", armed);
  if (list) renderList();
  repaint();
}

export function renderList(): void {
  const z = (i: number, fn: (zone: Zone) => Zone) => L.updateZone(designer.canvas, i, fn);
  renderZoneList(el(ids.zones), designer.canvas, {
    rename: (i, name) => update(z(i, (zone) => ({ ...zone, name }))),
    setType: (i, type) =>
      update(
        z(i, (zone) => ({ ...zone, type })),
        { list: true },
      ),
    remove: (i) => update(L.deleteZone(designer.canvas, i), { list: true }),
    renameColumn: (i, j, name) =>
      update(z(i, (zone) => ({ ...zone, columns: zone.columns.map((c, k) => (k === j ? { ...c, name } : c)) }))),
    removeColumn: (i, j) => update(L.deleteColumn(designer.canvas, i, j), { list: true }),
    // Typing only stores: rebuilding the list would take the focus out of the field.
    setStopKeywords: (i, stopKeywords) => {
      designer.canvas = z(i, (zone) => ({ ...zone, stopKeywords }));
    },
    armColumn: (i) => update(L.armColumn(designer.canvas, i), { list: true }),
  });
}

/**
 * Shows a new sample: the surface takes its natural size, the placeholder
 * gives way to the image. A fresh sample (scan, upload) also reveals the AI
 * button and resets the zoom and the rotation counter; a template's sample
 * keeps both. Zones, anchor and form stay as they are.
 */
export async function showSample(url: string, fresh: boolean): Promise<void> {
  await setSampleImage(url);
  el(ids.placeholder).hidden = true;
  el(ids.frame).hidden = false;
  designer.hasSample = true;
  if (fresh) {
    el(ids.ai).hidden = false;
    designer.canvas = { ...designer.canvas, zoom: 1, rotation: 0 };
  }
  resizeDisplay();
  repaint();
}

/** The image shows `url` once decoded, and the drawing surface takes its natural size. */
export async function setSampleImage(url: string): Promise<void> {
  const img = image();
  img.src = url;
  await img.decode();
  const canvas = surface();
  canvas.width = img.naturalWidth;
  canvas.height = img.naturalHeight;
}

/** Removes the sample; the placeholder comes back with `text`. */
export function clearSample(text: string): void {
  const img = image();
  img.removeAttribute("src");
  el(ids.frame).hidden = true;
  designer.hasSample = false;
  setPlaceholder(text);
  el(ids.placeholder).hidden = false;
  repaint();
}

/** The sample drawn at natural size, as a JPEG data URL at `quality`. */
export function sampleJpegUrl(quality: number): string {
  const img = image();
  const c = document.createElement("canvas");
  c.width = img.naturalWidth;
  c.height = img.naturalHeight;
  const ctx = c.getContext("2d");
  if (!ctx) throw new Error("Failed to draw the sample image");
  ctx.drawImage(img, 0, 0);
  return c.toDataURL("image/jpeg", quality);
}

/** The sample turned a quarter turn clockwise about its centre, as a JPEG data URL at quality 1. */
export function rotatedSampleUrl(): string {
  const img = image();
  const w = img.naturalWidth;
  const h = img.naturalHeight;
  const c = document.createElement("canvas");
  c.width = h;
  c.height = w;
  const ctx = c.getContext("2d");
  if (!ctx) throw new Error("Failed to rotate the sample image");
  ctx.translate(h / 2, w / 2);
  ctx.rotate(Math.PI / 2);
  ctx.drawImage(img, -w / 2, -h / 2);
  return c.toDataURL("image/jpeg", 1);
}
