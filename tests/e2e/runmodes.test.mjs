// Process entry: the scan-worker mode and its output protocol, and the
// arguments that must start the window instead.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { CORVANE, Child, tempDir, terminalEnv, waitFor } from "./harness.mjs";

function scanEnv() {
  const home = tempDir();
  const env = terminalEnv(home);
  const sane = path.join(home, "sane");
  fs.mkdirSync(sane);
  fs.writeFileSync(path.join(sane, "dll.conf"), "");
  env.SANE_CONFIG_DIR = sane;
  return { home, env };
}

test("--scan-worker NAME answers with one line, pauses, exits, and never opens the store", async () => {
  const { home, env } = scanEnv();
  delete env.DISPLAY; // a worker must not need a display
  const started = Date.now();
  const child = new Child(CORVANE, ["--scan-worker", "No Such Scanner", "ignored-extra"], { env });
  const { code } = await child.exited;
  const elapsed = Date.now() - started;
  await child.closed;
  // SANE offers no scanner here: every source is tried and none gives a page.
  assert.equal(code, 1);
  assert.equal(
    child.stderr,
    "Scanning timed out or no documents were detected across any scanner input source (duplex, feeder, or glassbed).\n",
  );
  assert.ok(!child.stdout.includes("SCAN_SUCCESS:"));
  assert.ok(elapsed >= 250, `paused before exit (${elapsed} ms)`);
  assert.ok(!fs.existsSync(path.join(home, "config", "za.co.corvane.terminal", "warehouse.db")));
  assert.ok(!child.output.includes("Performing background database sync..."), "no background sync in worker mode");
});

for (const args of [["--scan-worker"], ["--SCAN-WORKER", "x"], ["--Scan-Worker", "x"]]) {
  test(`${args.join(" ")} starts the window`, async () => {
    const { home, env } = scanEnv();
    const child = new Child(CORVANE, args, { env });
    try {
      await waitFor(() => child.output.includes("Performing background database sync..."), {
        message: "window mode",
      });
      // The per-user folders exist before anything opens the store.
      for (const d of ["config", "data", "state"]) {
        assert.ok(fs.existsSync(path.join(home, d, "za.co.corvane.terminal")), d);
      }
      assert.equal(child.proc.exitCode, null, "still running");
      assert.equal(child.output.split("Performing background database sync...").length - 1, 1, "one line at start");
    } finally {
      await child.stop();
    }
  });
}
