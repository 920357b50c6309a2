import { describe, expect, it } from "vitest";
import {
  type Armed,
  type CanvasState,
  type Corner,
  type Point,
  armColumn,
  deleteZone,
  hitCorner,
  initialState,
  move,
  press,
  release,
  resizeRect,
  rotated,
  toSample,
  toggleAnchorMode,
  zoomIn,
  zoomOut,
} from "./designer.logic";
import type { Rect, Zone } from "./designerdoc.logic";

const R = (x: number, y: number, w: number, h: number): Rect => ({ x, y, w, h });
const zone = (rect: Rect, extra: Partial<Zone> = {}): Zone => ({
  id: "field_1",
  name: "Consultant",
  type: "single",
  rect,
  columns: [],
  ...extra,
});
const withState = (over: Partial<CanvasState>): CanvasState => ({ ...initialState(), ...over });

/** Press, move through the points, release at the last one. */
function drag(s: CanvasState, from: Point, ...to: Point[]): CanvasState {
  let next = press(s, from);
  for (const p of to) next = move(next, p);
  return release(next, 1700000000000);
}

describe("corner hits", () => {
  const r = R(100, 100, 200, 80);
  it.each<[string, Point, Corner | null]>([
    ["on the top-left corner", { x: 100, y: 100 }, "top-left"],
    ["14.9 off on both axes", { x: 114.9, y: 85.1 }, "top-left"],
    ["exactly 15 off on one axis", { x: 115, y: 100 }, null],
    ["near in x, far in y", { x: 300, y: 150 }, null],
    ["top-right", { x: 290, y: 110 }, "top-right"],
    ["bottom-left", { x: 95, y: 186 }, "bottom-left"],
    ["bottom-right", { x: 310, y: 170 }, "bottom-right"],
    ["inside, away from corners", { x: 200, y: 140 }, null],
  ])("%s", (_, p, expected) => {
    expect(hitCorner(r, p)).toBe(expected);
  });

  it("takes the corners in order where they overlap on a small rectangle", () => {
    expect(hitCorner(R(0, 0, 12, 12), { x: 6, y: 6 })).toBe("top-left");
    expect(hitCorner(R(0, 0, 12, 40), { x: 6, y: 30 })).toBe("bottom-left");
  });
});

describe("the four resize rules", () => {
  const r = R(100, 100, 200, 80);
  it.each<[string, Corner, Point, Rect]>([
    ["top-left grows up and left", "top-left", { x: 50, y: 60 }, R(50, 60, 250, 120)],
    ["top-left keeps an edge that would leave 10 or less", "top-left", { x: 290, y: 175 }, R(100, 100, 200, 80)],
    [
      "top-left moves an edge that leaves just over 10",
      "top-left",
      { x: 289.5, y: 169.5 },
      R(289.5, 169.5, 10.5, 10.5),
    ],
    ["top-left crossed over keeps both edges", "top-left", { x: 400, y: 300 }, R(100, 100, 200, 80)],
    ["top-right grows up and right", "top-right", { x: 350, y: 90 }, R(100, 90, 250, 90)],
    ["top-right clamps the width to 10", "top-right", { x: 20, y: 90 }, R(100, 90, 10, 90)],
    ["top-right keeps the top when the height would be 10", "top-right", { x: 350, y: 170 }, R(100, 100, 250, 80)],
    ["bottom-left grows down and left", "bottom-left", { x: 80, y: 250 }, R(80, 100, 220, 150)],
    ["bottom-left clamps the height to 10", "bottom-left", { x: 80, y: 0 }, R(80, 100, 220, 10)],
    [
      "bottom-left keeps the left edge when the width would be 10",
      "bottom-left",
      { x: 290, y: 250 },
      R(100, 100, 200, 150),
    ],
    ["bottom-right follows the pointer", "bottom-right", { x: 150.5, y: 130.25 }, R(100, 100, 50.5, 30.25)],
    ["bottom-right clamps both to 10", "bottom-right", { x: 0, y: 0 }, R(100, 100, 10, 10)],
  ])("%s", (_, corner, p, expected) => {
    expect(resizeRect(r, corner, p)).toEqual(expected);
  });
});

describe("press", () => {
  it("tests the anchor region's corners before any zone's", () => {
    const s = withState({ zones: [zone(R(100, 100, 50, 50))], anchorRect: R(100, 100, 300, 300) });
    expect(press(s, { x: 101, y: 99 }).gesture).toEqual({ kind: "resizing", target: "anchor", corner: "top-left" });
  });

  it("tests zones from the last to the first", () => {
    const s = withState({ zones: [zone(R(0, 0, 100, 100)), zone(R(90, 90, 100, 100), { id: "b" })] });
    expect(press(s, { x: 95, y: 95 }).gesture).toEqual({ kind: "resizing", target: 1, corner: "top-left" });
  });

  it("never hits a column and starts a drawing inside a zone away from its corners", () => {
    const col = { id: "col_1", name: "Col 1", rect: R(200, 200, 40, 40) };
    const s = withState({ zones: [zone(R(100, 100, 300, 300), { type: "multi", columns: [col] })] });
    expect(press(s, { x: 200, y: 200 }).gesture).toEqual({
      kind: "drawing",
      start: { x: 200, y: 200 },
      rect: R(200, 200, 0, 0),
    });
  });
});

describe("drawing", () => {
  it("spans the press point and the pointer whichever way the drag goes", () => {
    const s = move(press(initialState(), { x: 300, y: 200 }), { x: 120, y: 260 });
    expect(s.gesture).toMatchObject({ kind: "drawing", rect: R(120, 200, 180, 60) });
  });

  it.each<[string, Armed, Point, Partial<CanvasState>]>([
    [
      "a new zone, named Consultant",
      { kind: "zone" },
      { x: 160, y: 140 },
      {
        zones: [
          { id: "field_1700000000000", name: "Consultant", type: "single", rect: R(100, 100, 60, 40), columns: [] },
        ],
        armed: { kind: "zone" },
      },
    ],
    ["a 10-pixel-wide zone is dropped", { kind: "zone" }, { x: 110, y: 140 }, { zones: [] }],
    ["a 10-pixel-high zone is dropped", { kind: "zone" }, { x: 160, y: 110 }, { zones: [] }],
    [
      "the anchor region, ending anchor mode",
      { kind: "anchor" },
      { x: 160, y: 140 },
      { anchorRect: R(100, 100, 60, 40), armed: { kind: "zone" } },
    ],
    [
      "a small anchor region is dropped and anchor mode stays armed",
      { kind: "anchor" },
      { x: 105, y: 140 },
      { anchorRect: null, armed: { kind: "anchor" } },
    ],
  ])("%s", (_, armed, to, expected) => {
    const s = drag(withState({ armed }), { x: 100, y: 100 }, to);
    expect(s).toMatchObject({ ...expected, gesture: { kind: "idle" } });
  });

  it("appends a column named by its position and ends column mode", () => {
    const existing = { id: "col_1", name: "Line Item: SKU", rect: R(0, 0, 20, 20) };
    const s0 = withState({
      zones: [zone(R(0, 0, 500, 500)), zone(R(0, 600, 500, 200), { type: "multi", columns: [existing] })],
    });
    const s = drag(armColumn(s0, 1), { x: 50, y: 620 }, { x: 150, y: 780 });
    expect(s.zones).toHaveLength(2);
    expect(s.zones[1].columns).toEqual([
      existing,
      { id: "col_1700000000000", name: "Col 2", rect: R(50, 620, 100, 160) },
    ]);
    expect(s.armed).toEqual({ kind: "zone" });
  });

  it("ends column mode on a too-small column without adding it", () => {
    const s = drag(armColumn(withState({ zones: [zone(R(0, 0, 500, 500))] }), 0), { x: 50, y: 50 }, { x: 55, y: 200 });
    expect(s.zones[0].columns).toEqual([]);
    expect(s.armed).toEqual({ kind: "zone" });
  });

  it("resizes at a corner without drawing, and the rectangle never falls below 10", () => {
    const s0 = withState({ zones: [zone(R(100, 100, 200, 80))] });
    const s = drag(s0, { x: 305, y: 185 }, { x: 400, y: 250 }, { x: 50, y: 20 });
    expect(s.zones).toEqual([zone(R(100, 100, 10, 10))]);
    expect(s.gesture).toEqual({ kind: "idle" });
  });

  it("resizes the anchor region at a corner", () => {
    const s = drag(withState({ anchorRect: R(10, 10, 100, 50) }), { x: 110, y: 12 }, { x: 210, y: 0 });
    expect(s.anchorRect).toEqual(R(10, 0, 200, 60));
  });
});

describe("modes", () => {
  it("anchor mode and column mode disarm each other", () => {
    const s = withState({ zones: [zone(R(0, 0, 50, 50))] });
    expect(toggleAnchorMode(armColumn(s, 0)).armed).toEqual({ kind: "anchor" });
    expect(armColumn(toggleAnchorMode(s), 0).armed).toEqual({ kind: "column", zone: 0 });
    expect(toggleAnchorMode(toggleAnchorMode(s)).armed).toEqual({ kind: "zone" });
  });

  it.each<[string, number, Armed]>([
    ["deleting the target ends column mode", 1, { kind: "zone" }],
    ["deleting an earlier zone keeps aiming at the same zone", 0, { kind: "column", zone: 0 }],
    ["deleting a later zone changes nothing", 2, { kind: "column", zone: 1 }],
  ])("%s", (_, removed, armed) => {
    const zones = [
      zone(R(0, 0, 20, 20), { id: "a" }),
      zone(R(0, 0, 20, 20), { id: "b" }),
      zone(R(0, 0, 20, 20), { id: "c" }),
    ];
    const s = deleteZone(armColumn(withState({ zones }), 1), removed);
    expect(s.armed).toEqual(armed);
    expect(s.zones.map((z) => z.id)).toEqual(["a", "b", "c"].filter((_, i) => i !== removed));
    if (s.armed.kind === "column") expect(s.zones[s.armed.zone].id).toBe("b");
  });
});

describe("zoom and rotation", () => {
  it("zooms out to the floor of 0.2 and stays there", () => {
    let s = initialState();
    const seen: number[] = [];
    for (let i = 0; i < 6; i++) seen.push((s = zoomOut(s)).zoom);
    expect(seen).toEqual([0.8, 0.6, 0.4, 0.2, 0.2, 0.2]);
    expect(zoomIn(s).zoom).toBe(0.4);
  });

  it("zooms in without an upper bound and leaves stored rectangles alone", () => {
    let s = withState({ zones: [zone(R(1, 2, 30, 40))], anchorRect: R(5, 5, 50, 50) });
    for (let i = 0; i < 20; i++) s = zoomIn(s);
    expect(s.zoom).toBe(5);
    expect(s.zones[0].rect).toEqual(R(1, 2, 30, 40));
    expect(s.anchorRect).toEqual(R(5, 5, 50, 50));
  });

  it("four quarter turns give rotation 0; each removes the zones and keeps the anchor region", () => {
    let s = armColumn(withState({ zones: [zone(R(0, 0, 50, 50))], anchorRect: R(1, 1, 20, 20) }), 0);
    const turns: number[] = [];
    for (let i = 0; i < 4; i++) {
      s = rotated(s);
      turns.push(s.rotation);
      expect(s.zones).toEqual([]);
      expect(s.anchorRect).toEqual(R(1, 1, 20, 20));
      expect(s.armed).toEqual({ kind: "zone" });
    }
    expect(turns).toEqual([90, 180, 270, 0]);
  });

  it.each<[string, Point, { left: number; top: number; width: number; height: number }, Point]>([
    ["at zoom 1", { x: 350, y: 280 }, { left: 250, top: 80, width: 1500, height: 2000 }, { x: 100, y: 200 }],
    ["at zoom 0.4", { x: 290, y: 160 }, { left: 250, top: 80, width: 600, height: 800 }, { x: 100, y: 200 }],
    ["at zoom 2", { x: 450, y: 480 }, { left: 250, top: 80, width: 3000, height: 4000 }, { x: 100, y: 200 }],
  ])("converts a pointer position to sample pixels %s", (_, client, box, expected) => {
    expect(toSample(client, box, { width: 1500, height: 2000 })).toEqual(expected);
  });
});
