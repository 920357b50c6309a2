// A terminal with two endpoint addresses on a private Galera cluster: it
// keeps mirroring while the endpoint it uses is killed.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { test } from "node:test";

import { callHook, startCloud, waitFor, waitReady, withTerminal } from "./harness.mjs";
import { startGaleraCluster } from "./galera.mjs";

const label = (t) => t.textOf("#cloud-label");

test("with two endpoint addresses a terminal mirrors through the second once the first is killed, nothing lost or doubled", async () => {
  const cluster = await startGaleraCluster();
  const key = "k-" + crypto.randomUUID();
  const first = await startCloud({ key, dbPath: cluster.address(0) });
  const second = await startCloud({ key, dbPath: cluster.address(1) });
  try {
    const settings = {
      "cloud.url": `${first.url}, ${second.url}`,
      "cloud.api_key": key,
    };
    await withTerminal({ settings }, async (t) => {
      await waitReady(t);
      assert.equal(await label(t), "CLOUD SYNCED");
      // Each bin is inserted, then gets a "+": a write applied twice would
      // leave "++", one lost no row or no "+".
      const write = async (i) => {
        const id = `BIN-${String(i).padStart(2, "0")}`;
        await callHook(t, "writeThrough", "INSERT INTO Locations (id, description) VALUES ($1, $2)", [id, "bin"]);
        await callHook(t, "writeThrough", "UPDATE Locations SET description = description || '+' WHERE id = $1", [id]);
      };
      for (let i = 0; i < 10; i++) await write(i);
      await waitFor(async () => (await first.query("SELECT id FROM Locations")).length === 10, {
        message: "the first writes through the first endpoint",
      });
      await first.child.stop("SIGKILL");
      for (let i = 10; i < 20; i++) await write(i);
      await waitFor(async () => (await label(t)) === "CLOUD SYNCED", {
        timeout: 30000,
        message: "the indicator back at CLOUD SYNCED",
      });
      assert.equal((await t.select("SELECT count(*) AS n FROM CloudOutbox"))[0].n, 0);
      // Read on the third node, which no endpoint used.
      const rows = cluster.sql(2, "SELECT id, description FROM corvane.Locations WHERE id LIKE 'BIN-%' ORDER BY id");
      const expected = Array.from({ length: 20 }, (_, i) => `BIN-${String(i).padStart(2, "0")}\tbin+`).join("\n");
      assert.equal(rows, expected);
      // The heartbeat names the endpoint the terminal moved to.
      await callHook(t, "cloudPing");
      const health = await second.query("SELECT endpoint FROM TerminalHealth WHERE id = 'unbound-terminal'");
      assert.deepEqual(health, [{ endpoint: second.url }]);
    });
  } finally {
    await first.stop();
    await second.stop();
    await cluster.stop();
  }
});
