// Scanning at the inbound desk: the scanner list from the SANE test backend,
// a scan through the real scan worker driving the harness's stand-in engine
// (which "scans" a rendered delivery note lying upside down on the glass), and
// the scanned page read like an upload.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { fakeScanEngine, tempDir, waitFor, withTerminal } from "./harness.mjs";
import { answer, header, inboundState, lineRows, openInbound, waitForResult } from "./inbound.helpers.mjs";
import { DELIVERY_NOTE, deliveryNotePng } from "../fixtures/e2e/supplier-documents.mjs";

/** A home with the stand-in engine, which scans the note lying upside down on the glass after a pause. */
function scanHome() {
  const home = tempDir();
  // The pause lets the journey see the desk while the scan runs.
  const engine = fakeScanEngine(home, { delaySeconds: 2 });
  const page = path.join(home, "note.png");
  fs.writeFileSync(page, deliveryNotePng({ upsideDown: true }));
  engine.loadPages("glass", [page]);
  return { home, sane: engine.sane };
}

test("a scanned delivery note: the scanner list, the button while scanning, the page read the right way up", async () => {
  const { home, sane } = scanHome();
  const saved = process.env.SANE_CONFIG_DIR;
  process.env.SANE_CONFIG_DIR = sane;
  try {
    await withTerminal({ home }, async (t) => {
      await openInbound(t);
      const list = "#inbound-scanner-select";
      // Opening the desk again searched again, and that search refills this list when it ends (undoing a
      // choice made before), while the list still shows the login's search. The station's list, which
      // every search empties at its start, tells when it has ended.
      await waitFor(
        async () =>
          (await t.exec("return document.getElementById('station-scanner-select').options[0]?.text")) !==
          "Searching for scanners...",
        { timeout: 60000, message: "the scanner search" },
      );
      const options = await waitFor(
        async () => {
          const o = await t.exec(
            "return Array.from(document.querySelectorAll(arguments[0] + ' option')).map((o) => [o.value, o.textContent]);",
            list,
          );
          return o.length > 1 ? o : null;
        },
        { timeout: 60000, message: "the scanners in the list" },
      );
      assert.deepEqual(options[0], ["", "Select a Network Scanner..."]);
      assert.ok(
        options.length >= 2 && options.slice(1).every(([v, text]) => v === text && v !== ""),
        JSON.stringify(options),
      );

      // No scanner chosen yet.
      await t.clickText("📠 Scan Document", { tag: "button" });
      await answer(t, "Please select a scanner from the list.");

      await t.click((await t.findAll(`${list} option`))[1]);
      await t.clickText("📠 Scan Document", { tag: "button" });
      await waitFor(async () => (await t.textOf("#inbound-scan-btn")) === "📠 Scanning...", {
        message: "the button to show the scan",
      });
      assert.equal(await t.exec("return document.getElementById('inbound-scan-btn').disabled"), true);

      await waitForResult(t);
      assert.equal(await t.textOf("#inbound-scan-btn"), "📠 Scan Document");
      assert.equal(await t.exec("return document.getElementById('inbound-scan-btn').disabled"), false);
      const h = DELIVERY_NOTE.header;
      const shown = await header(t);
      assert.equal(shown.orderNo, h.orderNo);
      assert.equal(shown.consultant, h.consultant);
      // The worker turned the page upright already, so the first attempt wins.
      assert.match((await inboundState(t)).imagePath, /normalized_scan_0\.jpg$/);
      assert.ok((await lineRows(t)).some((l) => l[1] === "Cable"));
    });
  } finally {
    if (saved === undefined) delete process.env.SANE_CONFIG_DIR;
    else process.env.SANE_CONFIG_DIR = saved;
    fs.rmSync(home, { recursive: true, force: true });
  }
});
