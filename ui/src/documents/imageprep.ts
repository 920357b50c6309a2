// Brings every page into the one form recognition and the template designer
// work on: a JPEG 1500 pixels wide, page 1 of a PDF rendered as an image,
// turned by quarter turns when needed. Everything happens on canvases of the
// page; neither the store nor the backend is involved.
import { getDocument, GlobalWorkerOptions } from "pdfjs-dist";
// The worker is shipped as its own file (app://localhost/assets/...) so the
// rasteriser runs off the UI thread without a blob: or CDN script.
import workerUrl from "pdfjs-dist/build/pdf.worker.min.mjs?url";
import { exposeForTests } from "../testhooks";
import { JPEG_QUALITY, NORMALIZED_WIDTH, PDF_RENDER_SCALE, jpegNameForPdf, scaledHeight } from "./imageprep.logic";
import { reportError } from "../data/diagnostics";

GlobalWorkerOptions.workerSrc = workerUrl;

function canvasOf(width: number, height: number): { canvas: HTMLCanvasElement; ctx: CanvasRenderingContext2D | null } {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  return { canvas, ctx: canvas.getContext("2d") };
}

/** JPEG has no transparency: transparent parts of a PNG become white paper, not black. */
function paintPaper(ctx: CanvasRenderingContext2D, width: number, height: number): void {
  ctx.fillStyle = "#ffffff";
  ctx.fillRect(0, 0, width, height);
}

/** The canvas as JPEG 0.95; `failure` when the encoder yields nothing (e.g. a zero-sized canvas). */
function toJpeg(canvas: HTMLCanvasElement, failure: string): Promise<Blob> {
  return new Promise((resolve, reject) => {
    canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error(failure))), "image/jpeg", JPEG_QUALITY);
  });
}

function blobToDataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error("Failed to read image data"));
    reader.readAsDataURL(blob);
  });
}

/** Loads and decodes an image; the decoder's own error passes through. */
async function decodeImage(src: string): Promise<HTMLImageElement> {
  const img = new Image();
  img.src = src;
  await img.decode();
  return img;
}

/** Decodes a file through a short-lived object URL. */
async function decodeFile(file: Blob): Promise<HTMLImageElement> {
  const url = URL.createObjectURL(file);
  try {
    return await decodeImage(url);
  } finally {
    URL.revokeObjectURL(url);
  }
}

function nameOf(file: Blob, fallback: string): string {
  return file instanceof File && file.name ? file.name : fallback;
}

/**
 * Page 1 of a PDF rendered at twice its nominal size, as a JPEG file (named
 * like the PDF with ".jpg"). Later pages are never rendered. Rasteriser errors
 * pass through.
 */
export async function pdfToImage(file: Blob): Promise<File> {
  try {
    const data = new Uint8Array(await file.arrayBuffer());
    const pdf = await getDocument({ data }).promise;
    try {
      const page = await pdf.getPage(1);
      const viewport = page.getViewport({ scale: PDF_RENDER_SCALE });
      const { canvas } = canvasOf(Math.floor(viewport.width), Math.floor(viewport.height));
      await page.render({ canvas, viewport }).promise;
      const blob = await toJpeg(canvas, "Failed to convert canvas to Blob");
      return new File([blob], jpegNameForPdf(nameOf(file, "document.pdf")), { type: "image/jpeg" });
    } finally {
      void pdf.destroy();
    }
  } catch (e) {
    reportError("PDF to Image conversion error:", e);
    throw e;
  }
}

/** Redraws a decoded image 1500 px wide, keeping its proportions. */
async function redrawAtWidth(img: HTMLImageElement): Promise<Blob> {
  const height = scaledHeight(img.naturalWidth, img.naturalHeight);
  const { canvas, ctx } = canvasOf(NORMALIZED_WIDTH, height);
  if (!ctx) throw new Error("Failed to normalize image width");
  paintPaper(ctx, NORMALIZED_WIDTH, height);
  ctx.drawImage(img, 0, 0, NORMALIZED_WIDTH, height);
  return toJpeg(canvas, "Failed to normalize image width");
}

/**
 * The image 1500 px wide as JPEG 0.95. An image already exactly 1500 px wide
 * is returned as it is (the same object, not re-encoded).
 */
export async function normalizeImageWidth(file: File): Promise<File> {
  const img = await decodeFile(file);
  if (img.naturalWidth === NORMALIZED_WIDTH) return file;
  const blob = await redrawAtWidth(img);
  return new File([blob], file.name, { type: "image/jpeg" });
}

/**
 * An image URL (a data URL in practice) redrawn 1500 px wide, always
 * re-encoded, as a "data:image/jpeg;base64,..." URL.
 */
export async function normalizeImageUrlWidth(url: string): Promise<string> {
  let img: HTMLImageElement;
  try {
    img = await decodeImage(url);
  } catch {
    throw new Error("Failed to load image from URL");
  }
  return blobToDataUrl(await redrawAtWidth(img));
}

/**
 * The image turned clockwise by `angle` degrees on a canvas of swapped sides
 * (callers turn by 90 only; four turns bring a page back), as JPEG 0.95.
 */
export async function rotateImage(file: Blob, angle: number): Promise<File> {
  let img: HTMLImageElement;
  try {
    img = await decodeFile(file);
  } catch {
    throw new Error("Failed to load image for rotation");
  }
  const w = img.naturalWidth;
  const h = img.naturalHeight;
  const { canvas, ctx } = canvasOf(h, w);
  if (!ctx) throw new Error("Failed to rotate image");
  paintPaper(ctx, h, w);
  ctx.translate(h / 2, w / 2);
  ctx.rotate((angle * Math.PI) / 180);
  ctx.drawImage(img, -w / 2, -h / 2);
  const blob = await toJpeg(canvas, "Failed to rotate image");
  return new File([blob], nameOf(file, "rotated.jpg"), { type: "image/jpeg" });
}

// Journeys driven by WebDriver call the helpers directly; no screen of a
// normal window can reach them this way.
exposeForTests({ pdfToImage, normalizeImageWidth, normalizeImageUrlWidth, rotateImage });
