// Cost of one writeThrough with the mirror on: a local execute plus one
// request to a real corvane-cloud on loopback, measured from the page.
// Run: xvfb-run -a node bench/bridge/writethrough.mjs   (after scripts/build). Target: < 5 ms median.
import { callHook, startCloud, waitReady, withTerminal } from "../../tests/e2e/harness.mjs";

const cloud = await startCloud();
try {
  await withTerminal({ settings: cloud.settings }, async (t) => {
    await waitReady(t);
    await callHook(t, "initCloudSchema");
    const r = await t.execAsync(`
      const wt = window.__CORVANE_TEST__.writeThrough;
      if (!window.__CORVANE_TEST__.isCloudSynced()) throw new Error("mirror is off");
      const median = (a) => { a.sort((x, y) => x - y); return a[Math.floor(a.length / 2)]; };
      const sample = async (label) => {
        const means = [];
        for (let b = 0; b < 20; b++) {
          const start = performance.now();
          for (let i = 0; i < 20; i++) {
            const id = label + "-" + b + "-" + i;
            await wt("INSERT INTO Locations (id, description) VALUES ($1, $2)", [id, "bench"]);
          }
          means.push((performance.now() - start) / 20);
        }
        return median(means);
      };
      await sample("warm");
      return await sample("BENCH");`);
    if (!r.ok) throw new Error(r.error);
    const mirrored = (await cloud.query("SELECT count(*) AS n FROM Locations WHERE id LIKE 'BENCH-%'"))[0].n;
    console.log(`writeThrough with mirror on, median of batch means: ${r.value.toFixed(2)} ms (target < 5 ms); rows mirrored: ${mirrored}/400`);
  });
} finally {
  await cloud.stop();
}
