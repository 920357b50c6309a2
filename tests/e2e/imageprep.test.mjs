// The image preparation helpers in the real window: pdf.js and its worker
// served from app://, canvases, the JPEG encoder of the web view.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { BUILD, Terminal } from "./harness.mjs";
import { buildPdf, markedPng, solidPage } from "../fixtures/e2e/documents.mjs";

// Page-side helpers shared by every call: files from base64, and what a
// resulting image is (type, size, the colour at chosen points, its DQT).
const PAGE = `
  const H = window.__CORVANE_TEST__;
  if (!H || !H.pdfToImage) throw new Error("image helpers not exposed (navigator.webdriver=" + navigator.webdriver + ")");
  const fileOf = (b64, name, type) => new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], name, { type });
  const bytesOf = async (blob) => new Uint8Array(await blob.arrayBuffer());
  const describe = async (blob, points = []) => {
    const bmp = await createImageBitmap(blob);
    const c = document.createElement("canvas");
    c.width = bmp.width; c.height = bmp.height;
    const ctx = c.getContext("2d");
    ctx.drawImage(bmp, 0, 0);
    const colours = points.map(([x, y]) => {
      const d = ctx.getImageData(x, y, 1, 1).data;
      return d[0] > 200 && d[1] < 60 && d[2] < 60 ? "red" : d[0] > 200 && d[1] > 200 && d[2] > 200 ? "white"
        : d[2] > 200 && d[0] < 60 ? "blue" : "other:" + Array.from(d.slice(0, 3)).join(",");
    });
    const b = await bytesOf(blob);
    let dqt = null;
    for (let i = 2; i + 4 < b.length; i++) {
      if (b[i] === 0xff && b[i + 1] === 0xdb) { dqt = Array.from(b.slice(i + 5, i + 5 + 64)); break; }
    }
    return { type: blob.type, name: blob.name ?? null, width: bmp.width, height: bmp.height, colours,
             jpeg: b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff, dqt };
  };
`;

/** Runs `body` after the page-side helpers; throws the page's error text. */
async function inPage(t, body, ...args) {
  const r = await t.execAsync(PAGE + body, ...args);
  if (!r.ok) throw new Error(r.error);
  return r.value;
}

/** The page's error text for a helper call that must fail. */
async function failureOf(t, body, ...args) {
  const r = await t.execAsync(PAGE + body, ...args);
  assert.equal(r.ok, false, `expected a failure, got ${JSON.stringify(r.value)}`);
  return r.error;
}

// The IJG luminance table at quality 95 (scale 10 %), in zig-zag order as a
// JPEG file stores it: what every libjpeg-based encoder writes for 0.95.
function lumaTableAt(quality) {
  const base = [
    16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18, 17, 16, 19, 24, 40, 26, 24, 22, 22, 24, 49, 35, 37, 29, 40, 58, 51, 61,
    60, 57, 51, 56, 55, 64, 72, 92, 78, 64, 68, 87, 69, 55, 56, 80, 109, 81, 87, 95, 98, 103, 104, 103, 62, 77, 113,
    121, 112, 100, 120, 92, 101, 103, 99,
  ];
  const scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
  return base.map((q) => Math.min(255, Math.max(1, Math.floor((q * scale + 50) / 100))));
}
const Q95 = lumaTableAt(95);

const png = (w, h, rects) => markedPng(w, h, rects).toString("base64");

let t;
before(async () => {
  t = await Terminal.open();
});
after(async () => {
  await t?.close();
});

test("the bundle is one module, one stylesheet, the pdf.js worker and the logo, all served from app://", async () => {
  const dist = path.join(BUILD, "ui-dist");
  const files = fs
    .readdirSync(dist, { recursive: true })
    .filter((f) => fs.statSync(path.join(dist, f)).isFile())
    .sort();
  const expected = [
    /^assets\/index-[\w-]+\.css$/,
    /^assets\/index-[\w-]+\.js$/,
    /^assets\/pdf\.worker\.min-[\w-]+\.mjs$/,
    /^index\.html$/,
    /^logo\.png$/,
  ];
  assert.equal(files.length, expected.length, files.join(", "));
  for (const re of expected) assert.equal(files.filter((f) => re.test(f)).length, 1, `${re} in ${files.join(", ")}`);
  assert.equal(await t.exec("return location.origin + ' ' + location.protocol"), "app://localhost app:");
  for (const f of files) {
    const r = await t.execAsync(
      "const res = await fetch('/' + args[0]); return [res.status, (await res.arrayBuffer()).byteLength];",
      f,
    );
    assert.deepEqual(r.value, [200, fs.statSync(path.join(dist, f)).size], f);
  }
});

test("the helpers reach journeys only because WebDriver drives the page", async () => {
  assert.equal(await t.exec("return navigator.webdriver"), true);
  const exposed = await t.exec("return Object.keys(window.__CORVANE_TEST__ || {})");
  for (const name of ["pdfToImage", "normalizeImageWidth", "normalizeImageUrlWidth", "rotateImage"]) {
    assert.ok(exposed.includes(name), name);
  }
});

test("normalizeImageWidth: 3000 x 2001 becomes 1500 x 1001, JPEG 0.95, picture scaled not cropped", async () => {
  // A red block in the top-left tenth: scaled, it covers 0..149 x 0..99.
  const r = await inPage(
    t,
    `const f = fileOf(args[0], "scan.png", "image/png");
     const out = await H.normalizeImageWidth(f);
     return await describe(out, [[70, 50], [1400, 900], [200, 50]]);`,
    png(3000, 2001, [[0, 0, 299, 199]]),
  );
  assert.equal(r.width, 1500);
  assert.equal(r.height, 1001);
  assert.equal(r.type, "image/jpeg");
  assert.equal(r.name, "scan.png", "the file keeps its name");
  assert.ok(r.jpeg);
  assert.deepEqual(r.colours, ["red", "white", "white"]);
  assert.deepEqual(r.dqt, Q95, "encoded at quality 0.95");
});

test("normalizeImageWidth keeps a 1500 px image itself; normalizeImageUrlWidth re-encodes it", async () => {
  const r = await inPage(
    t,
    `const f = fileOf(args[0], "wide.png", "image/png");
     const same = await H.normalizeImageWidth(f);
     const url = "data:image/png;base64," + args[0];
     const out = await H.normalizeImageUrlWidth(url);
     const blob = await (await fetch(out)).blob();
     return { same: same === f, prefix: out.slice(0, 23), changed: out !== url, image: await describe(blob, [[10, 10]]) };`,
    png(1500, 700, [[0, 0, 99, 99]]),
  );
  assert.equal(r.same, true, "returned as it came, not re-encoded");
  assert.equal(r.prefix, "data:image/jpeg;base64,");
  assert.ok(r.changed);
  assert.deepEqual([r.image.width, r.image.height, r.image.jpeg], [1500, 700, true]);
  assert.deepEqual(r.image.dqt, Q95);
  assert.deepEqual(r.image.colours, ["red"]);
});

test("normalizeImageUrlWidth scales a data URL up and down with halves rounded up", async () => {
  const sizes = await inPage(
    t,
    `const out = [];
     for (const b64 of args) {
       const blob = await (await fetch(await H.normalizeImageUrlWidth("data:image/png;base64," + b64))).blob();
       const d = await describe(blob);
       out.push([d.width, d.height]);
     }
     return out;`,
    png(3000, 2003),
    png(600, 401),
  );
  // 2003 * 0.5 = 1001.5 -> 1002; 401 * 2.5 = 1002.5 -> 1003
  assert.deepEqual(sizes, [
    [1500, 1002],
    [1500, 1003],
  ]);
});

test("rotateImage: 1000 x 1500 turned 90 is 1500 x 1000, clockwise; four turns come back", async () => {
  // Red block at the top-left corner of a portrait page.
  const r = await inPage(
    t,
    `let f = fileOf(args[0], "page.png", "image/png");
     const once = await H.rotateImage(f, 90);
     const first = await describe(once, [[1400, 100], [100, 100], [100, 900], [1400, 900]]);
     let img = once;
     for (let i = 0; i < 3; i++) img = await H.rotateImage(img, 90);
     const back = await describe(img, [[100, 100], [900, 100], [100, 1400]]);
     return { first, back };`,
    png(1000, 1500, [[0, 0, 199, 299]]),
  );
  assert.deepEqual([r.first.width, r.first.height, r.first.type], [1500, 1000, "image/jpeg"]);
  // Clockwise: the top-left corner goes to the top-right.
  assert.deepEqual(r.first.colours, ["red", "white", "white", "white"]);
  assert.deepEqual(r.first.dqt, Q95);
  assert.deepEqual([r.back.width, r.back.height], [1000, 1500]);
  assert.deepEqual(r.back.colours, ["red", "white", "white"]);
});

test("pdfToImage renders only page 1 of a 3-page PDF, at twice its size, in the worker", async () => {
  const pdf = buildPdf([
    solidPage(300, 200, [1, 0, 0]),
    solidPage(500, 400, [0, 0, 1]),
    solidPage(100, 100, [0, 0, 1]),
  ]);
  const r = await inPage(
    t,
    `const said = [];
     const orig = { log: console.log, warn: console.warn };
     console.log = (...a) => { said.push(a.join(" ")); orig.log(...a); };
     console.warn = (...a) => { said.push(a.join(" ")); orig.warn(...a); };
     try {
       const out = await H.pdfToImage(fileOf(args[0], "Delivery.PDF", "application/pdf"));
       return { image: await describe(out, [[10, 10], [590, 390], [300, 200]]), said };
     } finally { Object.assign(console, orig); }`,
    pdf.toString("base64"),
  );
  assert.deepEqual([r.image.width, r.image.height], [600, 400]);
  assert.deepEqual(r.image.colours, ["red", "red", "red"], "page 1 (red), not page 2 (blue)");
  assert.equal(r.image.type, "image/jpeg");
  assert.equal(r.image.name, "Delivery.jpg");
  assert.deepEqual(r.image.dqt, Q95);
  assert.ok(!r.said.some((s) => /fake worker/i.test(s)), "pdf.js ran in its own worker: " + r.said.join(" | "));
});

test("failures carry their texts; loader errors pass through", async () => {
  const junk = Buffer.from("not an image at all").toString("base64");
  assert.equal(
    await failureOf(t, `return await H.normalizeImageUrlWidth("data:image/jpeg;base64," + args[0]);`, junk),
    "Failed to load image from URL",
  );
  assert.equal(
    await failureOf(t, `return await H.rotateImage(fileOf(args[0], "x.jpg", "image/jpeg"), 90);`, junk),
    "Failed to load image for rotation",
  );
  // 4000 x 1 scales to a height of 0.375 -> 0 pixels: the encoder has nothing to encode.
  assert.equal(
    await failureOf(t, `return await H.normalizeImageWidth(fileOf(args[0], "x.png", "image/png"));`, png(4000, 1)),
    "Failed to normalize image width",
  );
  const loadError = await failureOf(
    t,
    `return await H.normalizeImageWidth(fileOf(args[0], "x.jpg", "image/jpeg"));`,
    junk,
  );
  assert.ok(loadError && !loadError.startsWith("Failed to normalize"), `the decoder's own error: ${loadError}`);

  // A page a fifth of a point wide renders to a 0 x 0 canvas.
  const tiny = buildPdf([solidPage(0.2, 0.2, [1, 0, 0])]).toString("base64");
  assert.equal(
    await failureOf(t, `return await H.pdfToImage(fileOf(args[0], "t.pdf", "application/pdf"));`, tiny),
    "Failed to convert canvas to Blob",
  );
  const notPdf = await failureOf(t, `return await H.pdfToImage(fileOf(args[0], "t.pdf", "application/pdf"));`, junk);
  assert.match(notPdf, /Invalid PDF/i, "the rasteriser's error passes through");
});
