// Verbs shared by the inbound journeys: open the desk with a staging bin,
// upload or drop a document, read the header strip, the lines and dialogs.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { logInToShell, waitFor, waitReady } from "./harness.mjs";

export const RECOGNITION = 90000;

/** A terminal with one staging bin, logged in, on "Inbound Receiving". */
export async function openInbound(t) {
  await t.setWindowSize(1280, 900);
  await waitReady(t);
  await t.execute("INSERT INTO Locations (id, description) VALUES ($1, $2)", ["DOCK-3", "Receiving dock 3"]);
  await logInToShell(t);
  const nav = await waitFor(async () => (await t.findAll('nav button[title="Inbound Receiving"]'))[0], {
    message: "the Inbound Receiving button",
  });
  await t.click(nav);
  await t.findByText("Parse Delivery Note (OCR)");
}

/**
 * Records every text of the progress line from now on, so a journey can tell
 * which steps the user was shown while waiting.
 */
export async function watchProgress(t) {
  await t.exec(`
    const line = document.getElementById("inbound-progress-step");
    window.__steps = [];
    new MutationObserver(() => {
      const s = line.textContent;
      if (s && window.__steps[window.__steps.length - 1] !== s) window.__steps.push(s);
    }).observe(line, { childList: true, characterData: true, subtree: true });`);
}

/** Chooses a file in the upload zone's picker, as the file dialog would. */
export async function upload(t, file) {
  const input = await t.find("#inbound-file-input");
  await t.type(input, file);
}

/** Uploads a file and waits until its document is read and shown. */
export async function uploadAndRead(t, file) {
  await upload(t, file);
  await waitFor(() => t.visible("#inbound-progress"), {
    message: "the progress panel",
  });
  await waitForResult(t);
}

/** Drops a file on the upload zone. */
export async function drop(t, file, type) {
  const b64 = fs.readFileSync(file).toString("base64");
  await t.exec(
    `const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
     const dt = new DataTransfer();
     dt.items.add(new File([bytes], arguments[1], { type: arguments[2] }));
     const zone = document.getElementById("inbound-upload-zone");
     zone.dispatchEvent(new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true }));
     window.__highlighted = zone.classList.contains("dragging");
     zone.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));`,
    b64,
    path.basename(file),
    type,
  );
}

export async function header(t) {
  return t.exec(`
    const v = (id) => document.getElementById(id).textContent;
    return { consultant: v("inbound-consultant"), orderNo: v("inbound-order-no"), invoiceNo: v("inbound-invoice-no"),
             customerRef: v("inbound-customer-ref"), orderDetails: v("inbound-order-details") };`);
}

export function lineRows(t) {
  return t.exec(
    "return Array.from(document.querySelectorAll('#inbound-lines tr')).map((r) => Array.from(r.cells).map((c) => c.textContent));",
  );
}

/**
 * Waits until the results panel is shown and the upload zone is back (the
 * progress panel gone). A dialog that opens instead ends the wait with its
 * message, and a timeout names the step the progress line was showing, so a
 * failure says what the person saw.
 */
export async function waitForResult(t) {
  let seen = null;
  try {
    await waitFor(
      async () => {
        seen = await t.exec(`
          const dialog = document.getElementById("app-dialog");
          return {
            done: !document.getElementById("inbound-results").hidden &&
              !document.getElementById("inbound-upload-zone").hidden,
            dialog: dialog && dialog.open ? document.getElementById("app-dialog-message").textContent : null,
            step: document.getElementById("inbound-progress-step").textContent,
          };`);
        return seen.done || seen.dialog !== null;
      },
      { timeout: RECOGNITION, message: "the result" },
    );
  } catch (e) {
    if (seen === null) throw e;
    throw new Error(`${e.message} (the progress line showed "${seen.step}")`, { cause: e });
  }
  if (!seen.done) throw new Error(`A dialog opened instead of the result: "${seen.dialog}"`);
}

export async function inboundState(t) {
  const r = await t.execAsync("return window.__CORVANE_TEST__.inboundState();");
  assert.ok(r.ok, r.error);
  return r.value;
}

/** Waits for the dialog, checks its text, presses OK, waits for it to close. */
export async function answer(t, expected) {
  const message = await waitFor(() => t.dialogMessage(), {
    timeout: RECOGNITION,
    message: `dialog "${expected}"`,
  });
  if (expected instanceof RegExp) assert.match(message, expected);
  else assert.equal(message, expected);
  await t.click(await t.find("#app-dialog-ok"));
  await waitFor(async () => (await t.exec("return document.getElementById('app-dialog').open")) === false, {
    message: "the dialog to close",
  });
  return message;
}

export async function chooseBin(t, binId) {
  const option = await waitFor(async () => (await t.findAll(`#staging-bin-select option[value="${binId}"]`))[0], {
    message: `bin ${binId} in the list`,
  });
  await t.click(option);
}
