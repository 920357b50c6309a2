// The terminal killed with SIGKILL at random moments while the page writes,
// 20 times over one home folder: after every restart the store passes
// `PRAGMA integrity_check` and the page reads back every write it saw answered.
import assert from "node:assert/strict";
import { test } from "node:test";

import { tempDir } from "./harness.mjs";
import { terminalKillLoop } from "./killloop.mjs";

test("every write the page saw answered survives 20 kill -9 restarts of the terminal", async () => {
  // CORVANE_DURABILITY_SEED repeats a run that found something.
  const seed = Number(process.env.CORVANE_DURABILITY_SEED) || Math.floor(Math.random() * 2 ** 31);
  const f = await terminalKillLoop({
    home: tempDir("corvane-kill-"),
    cycles: 20,
    seed,
  });
  console.log(
    `seed ${seed}: ${f.cycles} cycles, ${f.acknowledged} acknowledged writes, ` +
      `${f.integrityFailures} integrity failures, ${f.lost} lost, ${f.seconds.toFixed(0)} s`,
  );
  assert.deepEqual(f.faults, [], `seed ${seed}`);
  assert.equal(f.cycles, 20);
  assert.equal(f.failedRestarts, 0);
  assert.equal(f.integrityFailures, 0);
  assert.equal(f.lost, 0);
  // The kills came while writes were flowing, not before or after them.
  assert.ok(f.acknowledged > 20 * 10, `only ${f.acknowledged} writes were answered`);
});
