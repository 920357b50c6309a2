// Verbs the template designer journeys share: log in, open the designer,
// answer dialogs, choose list entries and drag the mouse over the sample.
import assert from "node:assert/strict";

import { callHook, logInToShell, waitFor } from "./harness.mjs";

export const login = (t) => logInToShell(t);

export async function openTemplates(t) {
  const button = await waitFor(
    async () => {
      const [id] = await t.findAll('nav button[title="OCR Templates"]');
      return id && (await t.cmd("GET", `/element/${id}/displayed`)) ? id : null;
    },
    { message: "the OCR Templates button" },
  );
  await t.click(button);
  await t.findByText("OCR Template Builder", { tag: "h2" });
}

/**
 * Waits for a dialog with exactly `expected`, presses OK (or Cancel) and waits
 * until that very dialog has gone (the next one may already be showing).
 */
export async function expectDialog(t, expected, { accept = true } = {}) {
  const message = await waitFor(() => t.dialogMessage(), { message: `dialog "${expected}"`, timeout: 30000 });
  assert.equal(message, expected);
  await t.exec("document.getElementById('app-dialog-message').firstChild.__answered = true;");
  await t.click(await t.find(accept ? "#app-dialog-ok" : "#app-dialog-cancel"));
  await waitFor(
    () =>
      t.exec(
        "const d = document.getElementById('app-dialog'); const m = document.getElementById('app-dialog-message'); return !d.open || !(m.firstChild && m.firstChild.__answered);",
      ),
    { message: `dialog "${expected}" to close` },
  );
}

export const state = (t) => callHook(t, "designerState");

/** Chooses the option with `text` in the `<select>` found by `css` (the n-th match), as a person would. */
export async function choose(t, css, text, n = 0) {
  const selects = await t.findAll(css);
  const options = await t.cmd("POST", `/element/${selects[n]}/elements`, { using: "css selector", value: "option" });
  for (const o of options) {
    const id = Object.values(o)[0];
    if ((await t.text(id)).trim() === text) {
      await t.click(id);
      await waitFor(
        async () =>
          (await t.exec(
            "const s = document.querySelectorAll(arguments[0])[arguments[1]]; return s.options[s.selectedIndex].text",
            css,
            n,
          )) === text,
        { message: `"${text}" chosen` },
      );
      return;
    }
  }
  throw new Error(`no option "${text}" in ${css}[${n}]`);
}

/** Where the drawing surface is on screen and how many sample pixels one screen pixel is. */
export async function surfaceBox(t) {
  return t.exec(`const c = document.getElementById('tpl-canvas');
    c.scrollIntoView({ block: 'start' });
    const r = c.getBoundingClientRect();
    return { left: r.left, top: r.top, sx: c.width / r.width, sy: c.height / r.height };`);
}

/**
 * Drags the mouse from sample point `from` to `to` over the drawing surface.
 * Returns the two points in sample pixels as the page must have computed them
 * from the whole-pixel screen positions the pointer really went to.
 */
export async function drag(t, from, to) {
  const b = await surfaceBox(t);
  const screen = ([x, y]) => [Math.round(b.left + x / b.sx), Math.round(b.top + y / b.sy)];
  const sample = ([vx, vy]) => [(vx - b.left) * b.sx, (vy - b.top) * b.sy];
  const [x0, y0] = screen(from);
  const [x1, y1] = screen(to);
  const move = (x, y, duration = 0) => ({ type: "pointerMove", origin: "viewport", x, y, duration });
  await t.cmd("POST", "/actions", {
    actions: [
      {
        type: "pointer",
        id: "mouse",
        parameters: { pointerType: "mouse" },
        actions: [
          move(x0, y0),
          { type: "pointerDown", button: 0 },
          move(Math.round((x0 + x1) / 2), Math.round((y0 + y1) / 2), 80),
          move(x1, y1, 80),
          { type: "pointerUp", button: 0 },
        ],
      },
    ],
  });
  await t.cmd("DELETE", "/actions");
  return [sample([x0, y0]), sample([x1, y1])];
}

/** The rect spanned by two sample points. */
export const span = ([ax, ay], [bx, by]) => ({
  x: Math.min(ax, bx),
  y: Math.min(ay, by),
  w: Math.abs(bx - ax),
  h: Math.abs(by - ay),
});

export function assertRect(actual, expected, what) {
  for (const k of ["x", "y", "w", "h"]) {
    assert.ok(Math.abs(actual[k] - expected[k]) < 1e-6, `${what}.${k}: ${actual[k]} != ${expected[k]}`);
  }
}
