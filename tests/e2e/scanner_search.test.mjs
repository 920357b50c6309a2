// A scanner search that waits on the network never holds the window: SANE's
// net backend is pointed at a scanner server on loopback that accepts and
// stays silent (until told to hang up, or for a fixed time), and the window
// must keep answering and drawing while the search waits on it.
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { test } from "node:test";
import { performance } from "node:perf_hooks";

import { tempDir, waitFor, waitReady, withTerminal } from "./harness.mjs";

// The net backend always dials the SANE port; each server takes an address
// of its own in 127/8, so journeys running side by side never meet.
const SANE_PORT = 6566;

async function silentScannerServer({ hangUpAfterMs = null } = {}) {
  const sockets = new Set();
  const events = [];
  const server = net.createServer((s) => {
    sockets.add(s);
    events.push("accepted");
    s.on("close", () => sockets.delete(s));
    s.on("error", () => undefined);
    if (hangUpAfterMs !== null) {
      setTimeout(() => {
        events.push("hung up");
        s.destroy();
      }, hangUpAfterMs).unref();
    }
  });
  let host;
  for (let attempt = 0; ; attempt++) {
    host = `127.${1 + Math.floor(Math.random() * 250)}.${Math.floor(Math.random() * 250)}.${1 + Math.floor(Math.random() * 250)}`;
    try {
      await new Promise((resolve, reject) => {
        server.once("error", reject);
        server.listen(SANE_PORT, host, resolve);
      });
      break;
    } catch (e) {
      if (attempt > 20) throw e;
    }
  }
  const sane = tempDir("corvane-sane-net-");
  fs.writeFileSync(path.join(sane, "dll.conf"), "net\n");
  fs.writeFileSync(path.join(sane, "net.conf"), `connect_timeout = 20\n${host}\n`);
  return {
    sane,
    events,
    connected: () => events.includes("accepted"),
    hangUp() {
      events.push("hung up");
      for (const s of sockets) s.destroy();
    },
    close: () =>
      new Promise((resolve) => {
        for (const s of sockets) s.destroy();
        server.close(resolve);
      }),
  };
}

async function pressLogin(t) {
  await waitReady(t);
  await t.type(await t.findByPlaceholder("Enter username"), "superadmin");
  await t.type(await t.find("#login-pin"), "482913");
  const started = performance.now();
  await t.clickText("LOGIN", { tag: "button" });
  return started;
}

test("the window keeps answering and drawing while a scanner search waits on a silent server", async () => {
  // Hangs up by itself after 10 s, so a window that froze fails here instead of hanging the journey.
  const server = await silentScannerServer({ hangUpAfterMs: 10000 });
  try {
    await withTerminal({ env: { SANE_CONFIG_DIR: server.sane } }, async (t) => {
      await pressLogin(t);
      await waitFor(() => server.connected(), {
        message: "the search to reach the scanner server",
      });
      // Every WebDriver command is served by the window's own thread: these
      // answers come while the search is still waiting.
      await waitFor(() => t.visible("#screen-inbound"), {
        message: "the first screen",
      });
      const drawn = await t.execAsync(
        "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return document.querySelector('#screen-inbound h2, #screen-inbound h1')?.textContent ?? 'drawn';",
      );
      assert.ok(drawn.ok, drawn.error);
      assert.deepEqual(server.events, ["accepted"], "the server has not hung up yet");
      server.hangUp();
      await waitFor(
        async () =>
          (await t.exec("return document.querySelector('select[data-scanner-list=\"inbound\"]')?.textContent")) ===
          "No scanners found.",
        { message: "the search to end with no scanner" },
      );
    });
  } finally {
    await server.close();
  }
});

// The figure goes in the closing note; it is printed, never asserted.
test("from the login press to the first screen, with a 3-s scanner search and without SANE", async () => {
  // `then` runs with the window still open, after the figure is taken.
  const timeToFirstScreen = async (env, then = async () => {}) =>
    withTerminal({ env }, async (t) => {
      const started = await pressLogin(t);
      await waitFor(() => t.visible("#screen-inbound"), {
        interval: 10,
        message: "the first screen",
      });
      const ms = performance.now() - started;
      await then();
      return ms;
    });
  const withoutSane = await timeToFirstScreen({});
  const server = await silentScannerServer({ hangUpAfterMs: 3000 });
  let slowSearch;
  try {
    // The first screen may well come before the search has dialled: the
    // figure is only worth printing once the search is known to have waited.
    slowSearch = await timeToFirstScreen({ SANE_CONFIG_DIR: server.sane }, () =>
      waitFor(() => server.connected(), { message: "the search to reach the scanner server" }),
    );
  } finally {
    await server.close();
  }
  console.log(
    `first screen after the login press: ${withoutSane.toFixed(0)} ms without SANE, ` +
      `${slowSearch.toFixed(0)} ms with a 3-s scanner search (${(slowSearch / withoutSane).toFixed(2)}x)`,
  );
});
