// Sizes of the one page form every recognised or sampled image is brought to.

/** Every page is recognised and sampled at this width, so template zones line up. */
export const NORMALIZED_WIDTH = 1500;
export const JPEG_QUALITY = 0.95;
/** The PDF page rasteriser draws page 1 at twice its nominal size. */
export const PDF_RENDER_SCALE = 2;

/**
 * The height that keeps the proportions at `targetWidth`, to the nearest
 * pixel with halves rounded up (3000 x 2001 -> 1001).
 *
 * height * targetWidth is an exact integer and a quotient ending in .5 is
 * exactly representable, so Math.round sees the true half, not 1000.4999.
 */
export function scaledHeight(width: number, height: number, targetWidth = NORMALIZED_WIDTH): number {
  if (!(width > 0) || !(height > 0)) throw new Error(`Invalid image size ${width} x ${height}`);
  return Math.round((height * targetWidth) / width);
}

/** "Invoice.PDF" -> "Invoice.jpg": the name a rendered PDF page goes by. */
export function jpegNameForPdf(name: string): string {
  return /\.pdf$/i.test(name) ? name.slice(0, -4) + ".jpg" : name;
}

/** The bytes of a Base64 data URL ("data:…;base64,…"). */
export function dataUrlBytes(url: string): Uint8Array {
  const bin = atob(url.slice(url.indexOf(",") + 1));
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}
