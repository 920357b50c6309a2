// The "OCR Template Builder" screen: wires the controls and the pointer to
// the designer's state machine and registers with the shell. The state lives
// in designer.view.ts, the reads and writes in designer.io.ts.
import "./designer.css";
import { el } from "../shell/dom";
import { registerInit, registerLoad } from "../shell/screens";
import { exposeForTests } from "../testhooks";
import * as L from "./designer.logic";
import { autoDetectFields } from "./designer.ai";
import {
  deleteTemplate,
  fillScannerList,
  fillTemplateList,
  loadTemplate,
  saveTemplate,
  scanSample,
  uploadSample,
} from "./designer.io";
import {
  designer,
  ids,
  image,
  renderList,
  resizeDisplay,
  rotatedSampleUrl,
  setSampleImage,
  surface,
  update,
} from "./designer.view";
import { reportError } from "../data/diagnostics";

function samplePoint(e: PointerEvent): L.Point {
  const canvas = surface();
  const box = canvas.getBoundingClientRect();
  return L.toSample({ x: e.clientX, y: e.clientY }, box, canvas);
}

function wirePointer(): void {
  const canvas = surface();
  canvas.addEventListener("pointerdown", (e) => {
    if (!designer.hasSample || e.button !== 0) return;
    e.preventDefault();
    // Captured, so a drag that ends outside the surface still ends here.
    canvas.setPointerCapture(e.pointerId);
    update(L.press(designer.canvas, samplePoint(e)));
  });
  canvas.addEventListener("pointermove", (e) => {
    if (designer.canvas.gesture.kind === "idle") return;
    update(L.move(designer.canvas, samplePoint(e)));
  });
  canvas.addEventListener("pointerup", (e) => {
    if (designer.canvas.gesture.kind === "idle") return;
    update(L.release(L.move(designer.canvas, samplePoint(e)), Date.now()), { list: true });
  });
  canvas.addEventListener("pointercancel", () => {
    update({ ...designer.canvas, gesture: { kind: "idle" } });
  });
}

let rotating = false;

async function rotateSample(): Promise<void> {
  if (!designer.hasSample || rotating) return;
  rotating = true;
  try {
    await setSampleImage(rotatedSampleUrl());
    resizeDisplay();
    el<HTMLInputElement>(ids.anchor).value = "";
    update(L.rotated(designer.canvas), { list: true });
  } catch (e) {
    reportError("Failed to rotate the sample:", e);
  } finally {
    rotating = false;
  }
}

function zoom(next: L.CanvasState): void {
  designer.canvas = next;
  resizeDisplay();
}

function init(): void {
  const click = (id: string, fn: () => unknown): void => el(id).addEventListener("click", () => void fn());
  click(ids.scan, scanSample);
  click(ids.rotate, rotateSample);
  click(ids.upload, () => el<HTMLInputElement>(ids.file).click());
  el(ids.file).addEventListener("change", () => void uploadSample());
  click(ids.ai, autoDetectFields);
  click(ids.save, saveTemplate);
  click(ids.zoomIn, () => zoom(L.zoomIn(designer.canvas)));
  click(ids.zoomOut, () => zoom(L.zoomOut(designer.canvas)));
  const list = el<HTMLSelectElement>(ids.list);
  list.addEventListener("change", () => void loadTemplate(list.value));
  click(ids.remove, deleteTemplate);
  click(ids.anchorDraw, () => update(L.toggleAnchorMode(designer.canvas), { list: true }));
  wirePointer();
  renderList();
}

registerInit(init);
// The search may take seconds (a network scanner): the screen and its template list never wait for it.
registerLoad("templates", "scanners", () => void fillScannerList());
registerLoad("templates", "templateList", fillTemplateList);

// Journeys read the designer's state to check what a person cannot see exactly
// (stored rectangles in sample pixels, the rotation counter).
exposeForTests({
  designerState: () => ({
    zones: designer.canvas.zones,
    anchorRect: designer.canvas.anchorRect,
    zoom: designer.canvas.zoom,
    rotation: designer.canvas.rotation,
    armed: designer.canvas.armed,
    editingId: designer.editingId,
    hasSample: designer.hasSample,
    naturalWidth: image().naturalWidth,
    naturalHeight: image().naturalHeight,
  }),
});
