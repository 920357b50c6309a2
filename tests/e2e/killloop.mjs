// The terminal killed with SIGKILL while the page writes: shared by the
// durability journey (20 cycles) and bench/durability/terminal.mjs.
//
// Each cycle opens the real window on the same home folder, checks what the
// previous cycle left (through the page, and `PRAGMA integrity_check` on the
// file beside the live terminal), starts two chains of writes through the
// page's own write path (writeThrough, what every screen calls), collects
// the writes the page saw answered, and kills `corvane` at a random moment.
// Given an endpoint, the terminal mirrors to it, the endpoint is killed and
// started again at random too, and at the end, once the outbox has drained,
// the endpoint must hold exactly what the terminal holds: each chain step is
// an INSERT and two appending UPDATEs, so a write applied twice, lost or
// overtaken shows in the row's text.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { Terminal, waitReady } from "./harness.mjs";

const APP_ID = "za.co.corvane.terminal";
const CHAINS = 2;

/** A small seeded generator (mulberry32), so a failing run can be repeated. */
export function seededRandom(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/** The `corvane` process the driver started (a child of WebKitWebDriver). */
export function browserPid(driverPid) {
  const seen = [driverPid];
  for (let i = 0; i < seen.length; i++) {
    const pid = seen[i];
    let tasks;
    try {
      tasks = fs.readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const task of tasks) {
      let kids;
      try {
        kids = fs.readFileSync(`/proc/${pid}/task/${task}/children`, "utf8");
      } catch {
        continue;
      }
      for (const k of kids.split(/\s+/).filter(Boolean).map(Number)) {
        try {
          if (fs.readFileSync(`/proc/${k}/comm`, "utf8").trim() === "corvane") return k;
        } catch {
          /* gone */
        }
        seen.push(k);
      }
    }
  }
  return null;
}

function integrity(file) {
  try {
    return execFileSync("sqlite3", ["-readonly", file, "PRAGMA integrity_check"], { encoding: "utf8" }).trim();
  } catch (e) {
    return `sqlite3 failed: ${e.stderr || e.message}`;
  }
}

/**
 * Runs `cycles` kills; returns {cycles, acknowledged, integrityFailures, lost,
 * failedRestarts, faults, seconds}. `minMs`/`maxMs`: when the kill comes after
 * the writes start. `endpoint`: {settings, up, stop(), start()} of a
 * corvane-cloud the loop may stop and start; adds `mirrored` (rows compared
 * at the endpoint) to the result.
 */
export async function terminalKillLoop({
  home,
  cycles,
  seed,
  minMs = 100,
  maxMs = 1200,
  onCycle = () => {},
  endpoint = null,
}) {
  const random = seededRandom(seed);
  const f = {
    cycles: 0,
    acknowledged: 0,
    integrityFailures: 0,
    lost: 0,
    failedRestarts: 0,
    faults: [],
  };
  const fault = (text) => f.faults.length < 20 && f.faults.push(text);
  const dbFile = path.join(home, "config", APP_ID, "warehouse.db");
  let previous = null; // {prefix, acked: Set}
  const everAcked = new Set();
  const started = Date.now();
  for (let c = 0; c <= cycles; c++) {
    let t;
    try {
      t = await Terminal.open({ home, settings: endpoint ? endpoint.settings : undefined });
      await waitReady(t);
    } catch (e) {
      f.failedRestarts++;
      fault(`start ${c}: the terminal did not come up: ${e.message}`);
      if (t) await t.close();
      break;
    }
    try {
      if (previous) {
        const check = integrity(dbFile);
        if (check !== "ok") {
          f.integrityFailures++;
          fault(`after kill ${c}: integrity_check: ${check}`);
        }
        // What the restarted page itself reads back.
        const rows = await t.select("SELECT id FROM Locations WHERE id LIKE $1", [`${previous.prefix}-%`]);
        const stored = new Set(rows.map((r) => r.id));
        for (const id of previous.acked) {
          if (!stored.has(id)) {
            f.lost++;
            fault(`after kill ${c}: acknowledged ${id} is missing`);
          }
        }
        // Each chain writes one row after the other: what is stored is a prefix.
        for (let chain = 0; chain < CHAINS; chain++) {
          const seqs = [...stored]
            .filter((id) => id.startsWith(`${previous.prefix}-${chain}-`))
            .map((id) => Number(id.split("-").pop()))
            .sort((a, b) => a - b);
          if (seqs.length && seqs[seqs.length - 1] !== seqs.length - 1) {
            fault(`after kill ${c}: a gap in chain ${chain}: ${seqs.length} rows up to ${seqs[seqs.length - 1]}`);
          }
        }
      }
      if (c === cycles) {
        if (endpoint) await compareWithEndpoint(t, endpoint, everAcked, f, fault);
        break;
      }

      const prefix = `kill${c}`;
      const acked = new Set();
      const go = await t.execAsync(
        `const wt = window.__CORVANE_TEST__ && window.__CORVANE_TEST__.writeThrough;
         if (!wt) throw new Error("the page offers no writeThrough");
         const st = (window.__KILL_LOOP__ = { acked: [], error: null });
         for (let chain = 0; chain < args[1]; chain++) {
           (async () => {
             for (let i = 0; ; i++) {
               const id = args[0] + "-" + chain + "-" + i;
               try {
                 await wt("INSERT INTO Locations (id, description) VALUES ($1, $2)", [id, args[2] ? "v" : "kill loop"]);
                 if (args[2]) {
                   await wt("UPDATE Locations SET description = description || '1' WHERE id = $1", [id]);
                   await wt("UPDATE Locations SET description = description || '2' WHERE id = $1", [id]);
                 }
               } catch (e) {
                 st.error = String((e && e.message) || e);
                 return;
               }
               st.acked.push(id);
             }
           })();
         }
         return true;`,
        prefix,
        CHAINS,
        Boolean(endpoint),
      );
      if (!go.ok) throw new Error(`the writes did not start: ${go.error}`);
      const pid = browserPid(t.driver.proc.pid);
      if (!pid) throw new Error("cannot find the corvane process");
      let killed = false;
      const delay = minMs + Math.floor(random() * (maxMs - minMs));
      const timer = setTimeout(() => {
        killed = true;
        process.kill(pid, "SIGKILL");
      }, delay);
      // Half the cycles also kill the endpoint, or bring it back, somewhere before the window dies.
      let toggled = Promise.resolve();
      const toggle =
        endpoint && random() < 0.5
          ? setTimeout(
              () => {
                toggled = (endpoint.up ? endpoint.stop() : endpoint.start()).catch((e) =>
                  fault(`cycle ${c}: the endpoint did not ${endpoint.up ? "stop" : "start"}: ${e.message}`),
                );
              },
              Math.floor(random() * delay),
            )
          : null;
      while (!killed) {
        try {
          // A poll in flight when the window dies may never be answered.
          const r = await t.execWithin(
            30000,
            "const s = window.__KILL_LOOP__; return { ids: s.acked.splice(0), error: s.error };",
          );
          for (const id of r.ids) acked.add(id);
          if (r.error && !killed) fault(`cycle ${c}: a write failed before the kill: ${r.error}`);
        } catch {
          break; // the window is gone
        }
        await sleep(10);
      }
      clearTimeout(timer);
      if (toggle) clearTimeout(toggle);
      await toggled;
      if (!killed) {
        process.kill(pid, "SIGKILL");
        fault(`cycle ${c}: the page stopped answering before the kill`);
      }
      f.acknowledged += acked.size;
      for (const id of acked) everAcked.add(id);
      f.cycles++;
      previous = { prefix, acked };
      onCycle(c, acked.size);
    } finally {
      t.session = null; // the session died with the window
      await t.close();
    }
  }
  f.seconds = (Date.now() - started) / 1000;
  return f;
}

/**
 * With the endpoint up, waits for the outbox to drain and compares every
 * kill-loop row of the terminal with the endpoint's.
 */
async function compareWithEndpoint(t, endpoint, everAcked, f, fault) {
  if (!endpoint.up) await endpoint.start();
  const outbox = async () =>
    (await t.select("SELECT status, count(*) AS n FROM CloudOutbox GROUP BY status")).map((r) => `${r.status}:${r.n}`);
  const deadline = Date.now() + 90000;
  let left = await outbox();
  while (left.some((s) => s.startsWith("PENDING")) && Date.now() < deadline) {
    await sleep(250);
    left = await outbox();
  }
  if (left.length) {
    fault(`the outbox did not drain: ${left.join(", ")}`);
    const failed = await t.select("SELECT sql, params, error_message FROM CloudOutbox WHERE status = 'FAILED' LIMIT 3");
    for (const w of failed) fault(`refused: ${w.sql} ${w.params}: ${w.error_message}`);
  }
  const sql = "SELECT id, description FROM Locations WHERE id LIKE 'kill%' ORDER BY id";
  const local = new Map((await t.select(sql)).map((r) => [r.id, r.description]));
  const remote = new Map((await endpoint.query(sql)).map((r) => [r.id, r.description]));
  f.mirrored = remote.size;
  for (const [id, d] of local) {
    if (!remote.has(id)) fault(`${id} is not at the endpoint`);
    else if (remote.get(id) !== d) fault(`${id} reads ${remote.get(id)} at the endpoint, ${d} here`);
  }
  for (const id of remote.keys()) if (!local.has(id)) fault(`${id} is at the endpoint only`);
  for (const id of everAcked) {
    if (remote.get(id) !== "v12") {
      f.lost++;
      fault(`acknowledged ${id} reads ${remote.get(id)} at the endpoint`);
    }
  }
}
