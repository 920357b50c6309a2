// The terminal killed with SIGKILL at random moments while the page writes,
// 20 times over one home folder: after every restart the store passes
// `PRAGMA integrity_check` and the page reads back every write it saw answered.
// Then the same with an endpoint that is killed and started again at random:
// once the outbox drains, the endpoint holds exactly what the terminal holds.
import assert from "node:assert/strict";
import { test } from "node:test";

import { startCloud, tempDir } from "./harness.mjs";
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

/** A corvane-cloud the loop may kill and start again on its port, key and database. */
async function killableEndpoint() {
  let cloud = await startCloud();
  const e = {
    up: true,
    get settings() {
      return cloud.settings;
    },
    async stop() {
      await cloud.child.stop("SIGKILL");
      e.up = false;
    },
    async start() {
      cloud = await startCloud({ port: cloud.port, key: cloud.key, dbPath: cloud.dbPath });
      e.up = true;
    },
    query: (sql, params) => cloud.query(sql, params),
    close: () => cloud.stop(),
  };
  return e;
}

test("with the endpoint killed and started at random too, every acknowledged write reaches it once and in order", async () => {
  const seed = Number(process.env.CORVANE_DURABILITY_SEED) || Math.floor(Math.random() * 2 ** 31);
  const endpoint = await killableEndpoint();
  try {
    const f = await terminalKillLoop({ home: tempDir("corvane-kill-cloud-"), cycles: 10, seed, endpoint });
    console.log(
      `seed ${seed}: ${f.cycles} cycles, ${f.acknowledged} acknowledged, ${f.mirrored} rows at the endpoint, ` +
        `${f.lost} lost, ${f.seconds.toFixed(0)} s`,
    );
    assert.deepEqual(f.faults, [], `seed ${seed}`);
    assert.equal(f.cycles, 10);
    assert.equal(f.lost, 0);
    assert.ok(f.acknowledged > 10 * 3, `only ${f.acknowledged} writes were answered`);
    assert.ok(f.mirrored >= f.acknowledged, `${f.mirrored} rows at the endpoint for ${f.acknowledged} acknowledged`);
  } finally {
    await endpoint.close();
  }
});
