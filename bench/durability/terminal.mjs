// The terminal's kill -9 loop at length: the real window, writes through the
// page, SIGKILL at random moments (see tests/e2e/killloop.mjs). Prints cycles,
// integrity failures and lost acknowledged writes.
// Run: xvfb-run -a node bench/durability/terminal.mjs [CYCLES] [SEED]   (after scripts/build)
import { tempDir } from "../../tests/e2e/harness.mjs";
import { terminalKillLoop } from "../../tests/e2e/killloop.mjs";

const cycles = Number(process.argv[2]) || 1000;
const seed = Number(process.argv[3]) || Math.floor(Math.random() * 2 ** 31);
const f = await terminalKillLoop({
  home: tempDir("corvane-kill-bench-"),
  cycles,
  seed,
  onCycle: (c) => {
    if ((c + 1) % 50 === 0) console.log(`  ${c + 1} cycles...`);
  },
});
console.log(
  `terminal (window), seed ${seed}: cycles ${f.cycles}  acknowledged writes ${f.acknowledged}  ` +
    `integrity failures ${f.integrityFailures}  lost acknowledged writes ${f.lost}  ` +
    `failed restarts ${f.failedRestarts}  (${f.seconds.toFixed(0)} s, ${(f.cycles / f.seconds).toFixed(2)} cycles/s)`,
);
for (const x of f.faults) console.log(`    ${x}`);
process.exitCode = f.faults.length || f.lost || f.integrityFailures ? 1 : 0;
