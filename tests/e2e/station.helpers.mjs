// Verbs shared by the scanner station journeys: a real SMTP server with its
// spool, drawn document pages, and the station's controls, lines and rows as a
// person uses and reads them.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { Child, ROOT, tempDir, waitFor } from "./harness.mjs";

const SMTP_SCRIPT = path.join(ROOT, "tests/fixtures/mail/smtp_server.py");
export const SMTP_USER = "scans@corvane.test";
export const SMTP_PASS = "Pa55-word!";
export const SCANNER = "Noname frontend-tester";

/** A plain SMTP server with AUTH that spools every accepted message as JSON: {child, port, outdir, mails()}. */
export async function startSmtp() {
  const outdir = tempDir("corvane-station-smtp-");
  const child = new Child("/usr/bin/python3", [
    SMTP_SCRIPT,
    "--mode",
    "plain",
    "--outdir",
    outdir,
    "--user",
    SMTP_USER,
    "--password",
    SMTP_PASS,
  ]);
  const port = await waitFor(() => Number(/PORT (\d+)/.exec(child.output)?.[1]), {
    message: "the SMTP server to start",
  }).catch((e) => {
    throw new Error(`${e.message}\n${child.output}`);
  });
  return {
    child,
    port,
    outdir,
    /** Summaries of the messages the server accepted, oldest first. */
    mails: () =>
      fs
        .readdirSync(outdir)
        .filter((f) => f.endsWith(".json"))
        .sort()
        .map((f) => JSON.parse(fs.readFileSync(path.join(outdir, f), "utf8"))),
  };
}

/** A white A4 page at 150 dpi with dark text lines, drawn by ImageMagick. */
export function drawPage(file, lines) {
  const args = ["-size", "1240x1754", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "34", "-fill", "black"];
  lines.forEach((line, i) => args.push("-annotate", `+110+${180 + i * 70}`, line));
  execFileSync("convert", [...args, file]);
}

export async function setSettings(t, values) {
  for (const [key, value] of Object.entries(values)) {
    await t.execute("INSERT OR REPLACE INTO SystemSettings (key, value) VALUES ($1, $2)", [key, value]);
  }
}

export async function login(t) {
  await t.type(await t.findByPlaceholder("Enter username"), "superadmin");
  await t.type(await t.find("#login-pin"), "482913");
  await t.clickText("LOGIN", { tag: "button" });
}

/**
 * Opens the scanner station for the first time in this page and waits until
 * its loads have run (the recent subjects come last, into a box that is empty
 * until then), so the recipients, the default subject and the history are
 * shown and nothing overwrites what the journey types next.
 */
export async function openScanner(t) {
  const button = await waitFor(async () => (await t.findAll('nav button[title="Scanner"]:not([hidden])'))[0], {
    message: "the Scanner button",
  });
  // The first screen shown at login began a scanner search that fills this
  // station's list too; ended after the station's own one, it would undo the
  // choice made from that. The station's search begins when it opens.
  await waitFor(
    async () =>
      (await t.exec("return document.getElementById('station-scanner-select').options[0]?.text")) !==
      "Searching for scanners...",
    { timeout: 60000, message: "the scanner search of the first screen to end" },
  );
  assert.equal(
    await t.exec("return document.getElementById('station-recent-subjects').childElementCount"),
    0,
    "the station has not been opened in this page yet",
  );
  await t.click(button);
  await t.findByText("Device Selection");
  await waitFor(
    async () => (await t.exec("return document.getElementById('station-recent-subjects').childElementCount")) > 0,
    { message: "the station's loads" },
  );
}

/** Chooses the test scanner once the station's own search (begun when it opened) has filled the list. */
export async function chooseScanner(t) {
  await waitFor(
    async () => (await t.exec("return document.getElementById('station-scanner-select').options.length")) > 1,
    {
      timeout: 60000,
      message: "the scanner list",
    },
  );
  await t.click(await t.find("#station-scanner-select"));
  await t.click(await t.findByText(SCANNER, { tag: "option" }));
}

/** Ticks (or unticks) the recipient whose label reads `label`. */
export async function tick(t, label) {
  const wanted = label.replace(/\s+/g, " ");
  // A person scrolls the list to the name first.
  await t.exec(
    "const l = Array.from(document.querySelectorAll('#station-recipients label')).find((e) => e.textContent.replace(/\\s+/g, ' ').trim() === arguments[0]); l.scrollIntoView({ block: 'center' }); return true;",
    wanted,
  );
  await t.click(await t.findByText(wanted, { tag: "label" }));
}

export async function setField(t, placeholder, text) {
  const el = await t.findByPlaceholder(placeholder);
  await t.clear(el);
  if (text) await t.type(el, text);
}

export const batches = (t) => t.select("SELECT * FROM ScanQueue ORDER BY created_at ASC, rowid ASC");

/**
 * Presses "Scan & Send" (unless already pressed) and waits until the new batch
 * is stored and the line says so; returns the new batch row.
 */
export async function scanAndQueue(t, { press = true, before } = {}) {
  const known = before ?? new Set((await batches(t)).map((b) => b.id));
  if (press) await t.clickText("Scan & Send", { tag: "button" });
  const outcome = await waitFor(
    async () => {
      const dialog = await t.dialogMessage();
      if (dialog) return { dialog };
      const line = await t.textOf("#station-status-text");
      // The line hides itself 4 s later; the new row tells this scan from an earlier one.
      const added = (await batches(t)).filter((b) => !known.has(b.id));
      return (
        line === "✓ Batch scanned & queued for background processing! Ready for next scan." &&
        added.length === 1 && { batch: added[0] }
      );
    },
    { timeout: 120000, message: "the batch to be queued" },
  );
  assert.equal(outcome.dialog, undefined, "no alert while queueing");
  return outcome.batch;
}

export async function waitForStatus(t, id, status) {
  let last;
  try {
    return await waitFor(
      async () => {
        [last] = await t.select("SELECT * FROM ScanQueue WHERE id = $1", [id]);
        return last && last.status === status && last;
      },
      { timeout: 90000, message: `batch ${id} to be ${status}` },
    );
  } catch (e) {
    const log = await t.textOf("#error-log");
    throw new Error(`${e.message}; the row: ${JSON.stringify(last)}; error log: ${log}`, { cause: e });
  }
}

/** The history's rows as a person reads them (time left out). */
export async function historyRows(t) {
  return t.exec(
    "return Array.from(document.querySelectorAll('#station-history tr')).map((tr) => Array.from(tr.cells).slice(1).map((td) => td.textContent))",
  );
}

/** Records the oscillators the page starts, by waveform: a chime is three sine tones, the buzz a sawtooth. */
export async function watchSounds(t) {
  await t.exec(`
    window.__tones = [];
    if (!window.__tonesWrapped) {
      const start = OscillatorNode.prototype.start;
      OscillatorNode.prototype.start = function (...a) { window.__tones.push(this.type); return start.apply(this, a); };
      window.__tonesWrapped = true;
    }
    return true;`);
}
export const tones = (t) => t.exec("return window.__tones.slice()");

/**
 * Holds the page's requests to addresses starting with `base` until
 * `release()` lets them go; `held()` counts the waiting ones; `stop()` lets
 * later ones through at once. A reload drops them.
 */
export async function holdRequests(t, base) {
  await t.exec(
    `const base = arguments[0];
     window.__held = [];
     const real = window.fetch.bind(window);
     window.__unhold = () => { window.fetch = real; };
     window.fetch = (url, init) =>
       String(url).startsWith(base)
         ? new Promise((resolve, reject) => window.__held.push(() => real(url, init).then(resolve, reject)))
         : real(url, init);
     return true;`,
    base,
  );
  return {
    held: () => t.exec("return window.__held.length"),
    release: () => t.exec("const h = window.__held; window.__held = []; h.forEach((go) => go()); return h.length;"),
    stop: () => t.exec("window.__unhold(); return true;"),
  };
}

/** The station's mail settings for the test SMTP server. */
export const smtpSettings = (smtp) => ({
  smtp_server: "127.0.0.1",
  smtp_port: String(smtp.port),
  smtp_user: SMTP_USER,
  smtp_pass: SMTP_PASS,
  smtp_encryption: "none",
});

/** An auto-push template that every page naming "Karoo Packaging" matches. */
export async function addAutoPushTemplate(t, name) {
  await t.execute("INSERT INTO OcrTemplates (id, name, fields_json) VALUES ($1, $2, $3)", [
    "tpl-karoo",
    name,
    JSON.stringify({ anchorText: "Karoo Packaging", enableAutoPushXero: true, aiPrompt: "", fields: [] }),
  ]);
}

/** Records the page's console warnings, where the duplicate guard's warning goes. */
export async function watchWarnings(t) {
  await t.exec(`
    window.__warnings = [];
    const warn = console.warn.bind(console);
    console.warn = (...a) => { window.__warnings.push(a.map(String).join(" ")); return warn(...a); };
    return true;`);
}
export const duplicateWarnings = (t) =>
  t.exec("return window.__warnings.filter((w) => w.startsWith('[Duplicate Guard]'))");
