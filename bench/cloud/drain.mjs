// A terminal's backlog drained through `apply`: the real window writes N rows
// through its own write path while its endpoint (SQLite) is stopped, the
// endpoint starts again, and the bench times from the next ping until the
// outbox is empty. Printed beside the same rows inserted directly into SQLite
// by the sqlite3 shell, one autocommit statement each, WAL and
// synchronous=NORMAL as the endpoint runs them.
// Run: xvfb-run -a node bench/cloud/drain.mjs [N]   (after scripts/build)
import { execFileSync } from "node:child_process";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { Terminal, startCloud, tempDir, waitFor, waitReady } from "../../tests/e2e/harness.mjs";

const n = Number(process.argv[2]) || 10000;
const row = (i) => [`BIN-DRAIN-${String(i).padStart(6, "0")}`, `Backlog row ${i}`];

function directSqlite() {
  const file = path.join(tempDir("corvane-drain-direct-"), "direct.db");
  const lines = [
    "PRAGMA journal_mode=WAL;",
    "PRAGMA synchronous=NORMAL;",
    "CREATE TABLE Locations (id VARCHAR(255) PRIMARY KEY, company_id VARCHAR(255), description TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);",
  ];
  for (let i = 0; i < n; i++) {
    const [id, d] = row(i);
    lines.push(`INSERT INTO Locations (id, description) VALUES ('${id}', '${d}');`);
  }
  const t0 = performance.now();
  execFileSync("sqlite3", [file], { input: lines.join("\n") });
  return n / ((performance.now() - t0) / 1000);
}

let cloud = await startCloud();
const t = await Terminal.open({ settings: cloud.settings });
try {
  await waitReady(t);
  await waitFor(async () => (await t.exec("return window.__CORVANE_TEST__.isCloudSynced()")) === true, {
    timeout: 30000,
    message: "the first ping",
  });
  await cloud.stop();

  const started = await t.execAsync(
    `const wt = window.__CORVANE_TEST__.writeThrough;
     const st = (window.__DRAIN__ = { done: 0, error: null });
     (async () => {
       for (let i = 0; i < args[0]; i++) {
         try {
           await wt("INSERT INTO Locations (id, description) VALUES ($1, $2)",
             ["BIN-DRAIN-" + String(i).padStart(6, "0"), "Backlog row " + i]);
         } catch (e) { st.error = String(e && e.message || e); return; }
         st.done++;
       }
     })();
     return true;`,
    n,
  );
  if (!started.ok) throw new Error(started.error);
  const w0 = performance.now();
  for (;;) {
    const s = await t.exec("return window.__DRAIN__");
    if (s.error) throw new Error(`a local write failed: ${s.error}`);
    if (s.done === n) break;
    await sleep(200);
  }
  const writeSeconds = (performance.now() - w0) / 1000;
  const pending = async () => (await t.select("SELECT count(*) AS n FROM CloudOutbox WHERE status = 'PENDING'"))[0].n;
  if ((await pending()) < n) throw new Error(`only ${await pending()} writes wait in the outbox`);

  cloud = await startCloud({ port: cloud.port, key: cloud.key, dbPath: cloud.dbPath });
  const d0 = performance.now();
  await t.execAsync("await window.__CORVANE_TEST__.cloudPing(); return true;");
  let left;
  while ((left = await pending()) > 0) {
    if (performance.now() - d0 > 300000) throw new Error(`${left} writes still wait after 300 s`);
    await sleep(20);
  }
  const drainSeconds = (performance.now() - d0) / 1000;
  const [{ c }] = await cloud.query("SELECT count(*) AS c FROM Locations WHERE id LIKE 'BIN-DRAIN-%'");
  if (Number(c) !== n) throw new Error(`the endpoint holds ${c} of ${n} rows`);
  const failed = (await t.select("SELECT count(*) AS n FROM CloudOutbox"))[0].n;

  const drain = n / drainSeconds;
  const direct = directSqlite();
  console.log(`backlog of ${n} writes queued by the window in ${writeSeconds.toFixed(1)} s (endpoint stopped)`);
  console.log(
    `drained through apply: ${drainSeconds.toFixed(2)} s, ${Math.round(drain)} writes/s (${failed} left, ` +
      `${c} rows at the endpoint)`,
  );
  console.log(`direct SQLite inserts of the same rows: ${Math.round(direct)}/s`);
  console.log(`ratio drain / direct: ${(drain / direct).toFixed(2)}x   target: >= 5000 writes/s`);
} finally {
  await t.close();
  await cloud.stop();
}
