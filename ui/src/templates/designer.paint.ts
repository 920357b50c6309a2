// Paints the designer's drawing surface from its state: zones, their
// columns, the anchor region and the rectangle being drawn. Everything is
// redrawn from scratch after every change, in sample pixels.
import { CORNERS, type CanvasState, columnTarget, cornerPoint } from "./designer.logic";
import type { Rect } from "./designerdoc.logic";

const EMERALD = "#10b981";
const AMBER = "#f59e0b";
const BLUE = "#3b82f6";
const PURPLE = "#9333ea";
const HANDLE = 6;

/** `#rrggbb` at an opacity, as the fill of a rectangle. */
function tint(hex: string, alpha: number): string {
  const n = parseInt(hex.slice(1), 16);
  return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${alpha})`;
}

function box(ctx: CanvasRenderingContext2D, r: Rect, colour: string, width: number, fill: number): void {
  ctx.lineWidth = width;
  ctx.strokeStyle = colour;
  ctx.fillStyle = tint(colour, fill);
  ctx.fillRect(r.x, r.y, r.w, r.h);
  ctx.strokeRect(r.x, r.y, r.w, r.h);
}

function label(
  ctx: CanvasRenderingContext2D,
  text: string,
  r: Rect,
  size: number,
  above: number,
  colour: string,
): void {
  ctx.font = `${size}px Arial`;
  ctx.fillStyle = colour;
  ctx.textBaseline = "alphabetic";
  ctx.fillText(text, r.x, r.y - above);
}

function handles(ctx: CanvasRenderingContext2D, r: Rect, colour: string): void {
  ctx.fillStyle = colour;
  for (const c of CORNERS) {
    const p = cornerPoint(r, c);
    ctx.fillRect(p.x - HANDLE / 2, p.y - HANDLE / 2, HANDLE, HANDLE);
  }
}

export function paint(ctx: CanvasRenderingContext2D, s: CanvasState): void {
  ctx.setLineDash([]);
  ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
  const target = columnTarget(s);

  s.zones.forEach((z, i) => {
    const colour = i === target ? AMBER : EMERALD;
    box(ctx, z.rect, colour, 2, 0.2);
    label(ctx, z.name, z.rect, 14, 5, colour);
    handles(ctx, z.rect, colour);
    for (const c of z.columns) {
      box(ctx, c.rect, BLUE, 1, 0.2);
      label(ctx, c.name, c.rect, 12, 3, BLUE);
    }
  });

  if (s.anchorRect) {
    ctx.setLineDash([5, 5]);
    box(ctx, s.anchorRect, PURPLE, 2, 0.1);
    ctx.setLineDash([]);
    label(ctx, "Anchor Region", s.anchorRect, 14, 5, PURPLE);
    handles(ctx, s.anchorRect, PURPLE);
  }

  const g = s.gesture;
  if (g.kind === "drawing") {
    const colour = s.armed.kind === "anchor" ? PURPLE : s.armed.kind === "column" ? BLUE : EMERALD;
    box(ctx, g.rect, colour, 2, 0.2);
  }
}
