// The inbound desk from the page: upload of a 1500-px invoice image until the
// result is shown (normalising, four orientations, header guesses, lines),
// against one `tesseract` CLI recognition of the same image in the same run.
// Run: xvfb-run -a node bench/inbound/bench.mjs   (after scripts/build). Target: <= 1.3x.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { tempDir, waitFor, waitReady, withTerminal } from "../../tests/e2e/harness.mjs";
import { deliveryNotePng } from "../../tests/fixtures/e2e/supplier-documents.mjs";

const RUNS = 5;
const dir = tempDir("corvane-inbound-bench-");
const image = path.join(dir, "invoice-1500.png");
fs.writeFileSync(image, deliveryNotePng());

const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];

function cliMs(env) {
  const start = process.hrtime.bigint();
  execFileSync("tesseract", [image, "-", "-l", "eng"], {
    env: { ...process.env, ...env },
    stdio: ["ignore", "pipe", "ignore"],
  });
  return Number(process.hrtime.bigint() - start) / 1e6;
}

try {
  await withTerminal({}, async (t) => {
    await t.setWindowSize(1280, 900);
    await waitReady(t);
    await t.type(await t.findByPlaceholder("Enter username"), "superadmin");
    await t.type(await t.find("#login-pin"), "482913");
    await t.clickText("LOGIN", { tag: "button" });
    await waitFor(() => t.visible("#app-shell"), {
      message: "the application shell",
    });
    await t.click((await t.findAll('nav button[title="Inbound Receiving"]'))[0]);
    await t.findByText("Parse Delivery Note (OCR)");

    // Start: the picker's change event. End: the results panel shown with its
    // lines. Between them the progress line marks where each step begins.
    await t.exec(`
      window.__bench = [];
      const input = document.getElementById("inbound-file-input");
      const results = document.getElementById("inbound-results");
      const step = document.getElementById("inbound-progress-step");
      document.addEventListener("change", (e) => {
        if (e.target === input) window.__run = { start: performance.now(), marks: {} };
      }, true);
      new MutationObserver(() => {
        if (window.__run && step.textContent) window.__run.marks[step.textContent] ??= performance.now();
      }).observe(step, { childList: true, characterData: true, subtree: true });
      new MutationObserver(() => {
        if (!results.hidden && window.__run) {
          window.__bench.push({ ...window.__run, end: performance.now() });
          window.__run = undefined;
        }
      }).observe(results, { attributes: true, attributeFilter: ["hidden"] });`);

    const runs = [];
    for (let i = 0; i <= RUNS; i++) {
      await t.exec("document.getElementById('inbound-results').hidden = true;");
      await t.type(await t.find("#inbound-file-input"), image);
      await waitFor(async () => (await t.exec("return window.__bench.length")) === i + 1, {
        timeout: 120000,
        message: "the result",
      });
      // The first run warms the engines.
      if (i > 0) runs.push(await t.exec("return window.__bench[arguments[0]]", i));
    }
    const page = runs.map((r) => r.end - r.start);
    const mark = (r, prefix) => Object.entries(r.marks).find(([k]) => k.startsWith(prefix))?.[1];
    const orient = runs.map((r) => mark(r, "Extracting") - mark(r, "Recognising"));
    const prep = runs.map((r) => mark(r, "Recognising") - r.start);
    const lines = await t.exec("return document.querySelectorAll('#inbound-lines tr').length");

    const cli = [];
    const cliOneThread = [];
    for (let i = 0; i < RUNS; i++) {
      cli.push(cliMs({}));
      cliOneThread.push(cliMs({ OMP_THREAD_LIMIT: "1" }));
    }
    const p = median(page);
    const c = median(cli);
    const c1 = median(cliOneThread);
    const o = median(orient);
    console.log(
      `inbound upload -> result shown (1500 x 1100 PNG, ${lines} lines), median of ${RUNS}: ${p.toFixed(0)} ms ` +
        `(normalising ${median(prep).toFixed(0)} ms, four orientations ${o.toFixed(0)} ms)`,
    );
    console.log(
      `tesseract CLI, one recognition of the same image, median of ${RUNS}: ${c.toFixed(0)} ms (OMP_THREAD_LIMIT=1: ${c1.toFixed(0)} ms)`,
    );
    console.log(
      `ratio page / CLI: ${(p / c).toFixed(2)}x (target <= 1.3x); four orientations / CLI: ${(o / c).toFixed(2)}x (target <= 1.0x); ` +
        `against the one-thread CLI: ${(p / c1).toFixed(2)}x and ${(o / c1).toFixed(2)}x`,
    );
  });
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
