// Bridge round trip, start-up time and memory of the window.
// Run: xvfb-run -a node bench/bridge/bench.mjs   (after scripts/build)
// Prints figures; targets: round trip < 1 ms median, login card < 2 s, window process < 300 MB resident.
import fs from "node:fs";
import { execFileSync } from "node:child_process";
import { Terminal } from "../../tests/e2e/harness.mjs";

function rssOf(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) / 1024 : NaN;
}

function descendants(pid) {
  let out = [];
  try {
    const kids = execFileSync("pgrep", ["-P", String(pid)]).toString().trim().split("\n").filter(Boolean).map(Number);
    for (const k of kids) out = out.concat([k], descendants(k));
  } catch {
    /* no children */
  }
  return out;
}

const started = Date.now();
const t = await Terminal.open();
try {
  await t.exec("return true");
  // Login card visible: the version line filled in means start-up reached the card.
  const visibleAt = await t.execAsync(
    "while (!(document.getElementById('login-card') && document.getElementById('app-version').textContent !== 'v0.0.0')) await new Promise(r => setTimeout(r, 5)); return performance.now();",
  );
  const startupMs = Date.now() - started;

  const r = await t.execAsync(`
    const s = window.__SHELL__;
    const db = await s.sql.load("sqlite:warehouse.db");
    await db.execute("CREATE TABLE IF NOT EXISTS BenchRow (id INTEGER PRIMARY KEY, v TEXT)");
    await db.execute("INSERT OR REPLACE INTO BenchRow (id, v) VALUES (1, 'x')");
    const median = (a) => { a.sort((x, y) => x - y); return a[Math.floor(a.length / 2)]; };
    const greet = [], sel = [];
    for (let i = 0; i < 50; i++) { await s.invoke("greet", { name: "w" }); await db.select("SELECT * FROM BenchRow WHERE id = $1", [1]); }
    // The page clock is coarse (whole milliseconds), so each sample is the mean of a batch of 50 calls.
    for (let b = 0; b < 40; b++) { const a = performance.now(); for (let i = 0; i < 50; i++) await s.invoke("greet", { name: "bench" }); greet.push((performance.now() - a) / 50); }
    for (let b = 0; b < 40; b++) { const a = performance.now(); for (let i = 0; i < 50; i++) await db.select("SELECT * FROM BenchRow WHERE id = $1", [1]); sel.push((performance.now() - a) / 50); }
    return { greet: median(greet), select: median(sel) };`);
  if (!r.ok) throw new Error(r.error);

  const pid = Number(execFileSync("pgrep", ["-n", "-f", "build/corvane --automation"]).toString().trim());
  const main = rssOf(pid);
  const all = [pid, ...descendants(pid)].reduce((s, p) => s + (rssOf(p) || 0), 0);

  console.log(`bridge invoke('greet') median of batch means: ${r.value.greet.toFixed(3)} ms   (target < 1 ms)`);
  console.log(`bridge one-row select median of batch means: ${r.value.select.toFixed(3)} ms   (target < 1 ms)`);
  console.log(`login card visible after start: ${startupMs} ms (page clock ${visibleAt.value.toFixed(0)} ms after navigation; target < 2000 ms; includes WebDriver session set-up)`);
  console.log(`resident memory: window process ${main.toFixed(1)} MB (target < 300 MB); with WebKit web/network processes ${all.toFixed(1)} MB`);
} finally {
  await t.close();
}
