// A fresh terminal's store holds exactly the declared tables and columns
// (data/tables.ts): the start-up pass creates and completes them from the
// declaration, on top of the store's first migration.
import assert from "node:assert/strict";
import { test } from "node:test";

import { callHook, waitReady, withTerminal } from "./harness.mjs";

/** What PRAGMA table_info reports, from a declared definition ("TEXT DEFAULT 'x'", "INTEGER NOT NULL", …). */
function expected(def) {
  const type = def.split(/\s+/)[0];
  const dflt = /\bDEFAULT\s+('[^']*'|\S+)/.exec(def);
  return {
    type,
    notnull: /\bNOT NULL\b/.test(def) ? 1 : 0,
    dflt_value: dflt ? dflt[1] : null,
    pk: /\bPRIMARY KEY\b/.test(def) ? 1 : 0,
  };
}

test("a fresh store holds the declared tables, columns, types and defaults", async () => {
  await withTerminal({}, async (t) => {
    await waitReady(t);
    const tables = await callHook(t, "tableDeclaration");
    const local = tables.filter((d) => d.local !== null);
    assert.ok(local.length >= 10, "the declaration lists the local tables");
    const stored = (await t.select("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")).map(
      (r) => r.name,
    );
    for (const d of local) assert.ok(stored.includes(d.name), `${d.name} exists`);
    for (const name of stored) {
      if (name.startsWith("sqlite_") || name.startsWith("_")) continue;
      assert.ok(
        tables.some((d) => d.name === name && d.local !== null) || name === "CloudOutbox",
        `${name} is declared (or is the outbox)`,
      );
    }
    for (const d of local) {
      const info = await t.select(`PRAGMA table_info(${d.name})`);
      const declared = d.columns.filter((c) => c.local !== null);
      const names = info.map((c) => c.name);
      if (d.local === "pass") {
        assert.deepEqual(
          names,
          declared.map((c) => c.name),
          `${d.name}: columns in declared order`,
        );
      } else {
        assert.deepEqual([...names].sort(), declared.map((c) => c.name).sort(), `${d.name}: the declared columns`);
      }
      for (const c of declared) {
        const got = info.find((i) => i.name === c.name);
        const { type, notnull, dflt_value, pk } = got;
        assert.deepEqual({ type, notnull, dflt_value, pk }, expected(c.local), `${d.name}.${c.name}`);
      }
    }
  });
});
