// What the page may reach, through the real window: the bridge answers the
// top app:// document only, the page's policy lets scripts come from its own
// assets and connections go to the services the installation names, the page's
// SQL stays in its own database, and a huge file is refused by size.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { test } from "node:test";

import { waitReady, withTerminal } from "./harness.mjs";

const FOREIGN_FRAME = "The shell bridge answers the application's own page only";

/** A loopback server that answers every request with CORS open, counting what reaches it. */
async function startEcho() {
  const server = http.createServer((req, res) => {
    server.hits.push(req.url);
    res.writeHead(200, { "Access-Control-Allow-Origin": "*", "Content-Type": "text/plain" });
    res.end("echo");
  });
  server.hits = [];
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  server.url = `http://127.0.0.1:${server.address().port}`;
  return server;
}

test("a frame on the page gets no answer from the bridge; the page itself still does", async () => {
  await withTerminal({}, async (t) => {
    assert.deepEqual(await t.invoke("greet", { name: "page" }), {
      ok: true,
      value: "Hello, page! You've been greeted by the Corvane backend.",
    });
    await t.exec(
      "const f = document.createElement('iframe'); f.id = 'probe'; f.srcdoc = '<p>probe</p>'; document.body.append(f); return true;",
    );
    await t.execAsync(
      "const f = document.getElementById('probe'); if (f.contentDocument?.readyState !== 'complete') await new Promise((r) => f.addEventListener('load', r, { once: true })); return true;",
    );
    assert.equal(await t.exec("return window.frames.length"), 1);
    await t.cmd("POST", "/frame", { id: 0 });
    try {
      const inFrame = await t.execAsync(`
        const handler = window.webkit?.messageHandlers?.shell;
        const answers = { shell: typeof window.__SHELL__, handler: typeof handler };
        if (handler) {
          for (const message of [
            { kind: "version" },
            { kind: "invoke", name: "greet", args: { name: "frame" } },
            { kind: "sql", op: "load", db: "sqlite:warehouse.db" },
            { kind: "version", token: "0".repeat(32) },
          ]) answers[message.kind + (message.token ? "+guess" : "")] = JSON.parse(await handler.postMessage(JSON.stringify(message)));
        }
        return answers;`);
      assert.ok(inFrame.ok, inFrame.error);
      assert.equal(inFrame.value.shell, "undefined", "the frame is not given the shell");
      // WebKit hands the message handler to every frame; what it hears from one is refused.
      assert.equal(inFrame.value.handler, "object");
      for (const kind of ["version", "invoke", "sql", "version+guess"]) {
        assert.deepEqual(inFrame.value[kind], { ok: false, error: FOREIGN_FRAME }, kind);
      }
    } finally {
      await t.cmd("POST", "/frame/parent", {});
    }
    // The same raw message from the top document, without the page's token, is refused too.
    const raw = await t.execAsync(
      "return JSON.parse(await window.webkit.messageHandlers.shell.postMessage(JSON.stringify({ kind: 'version' })));",
    );
    assert.deepEqual(raw.value, { ok: false, error: FOREIGN_FRAME });
    assert.equal((await t.invoke("greet", { name: "again" })).ok, true);
    await t.screenshot("page-guard-probe-frame");
  });
});

test("the page's policy: own scripts only, connections to the named services only", async () => {
  const named = await startEcho();
  const other = await startEcho();
  try {
    await withTerminal({ settings: { "ai.gemini_url": named.url + "/v1beta" } }, async (t) => {
      const header = await t.execAsync("return (await fetch('/index.html')).headers.get('Content-Security-Policy');");
      assert.ok(header.ok, header.error);
      assert.match(
        header.value ?? "",
        /script-src 'self'; worker-src 'self'; connect-src 'self' .*http:\/\/127\.0\.0\.1:\d+/,
      );

      const allowed = await t.execAsync("return await (await fetch(args[0])).text();", named.url + "/ping");
      assert.deepEqual(allowed, { ok: true, value: "echo" });
      // The report is an event of its own, queued apart from the fetch's failure: wait for it (at most 10 s).
      const blocked = await t.execAsync(
        `const seen = [];
         let reported;
         const report = new Promise((r) => (reported = r));
         document.addEventListener("securitypolicyviolation", (e) => {
           seen.push(e.violatedDirective);
           if (e.violatedDirective.startsWith("connect-src")) reported();
         });
         let fetched = "fetched";
         try { await fetch(args[0]); } catch (e) { fetched = "refused"; }
         await Promise.race([report, new Promise((r) => setTimeout(r, 10000))]);
         return { fetched, seen };`,
        other.url + "/leak",
      );
      assert.equal(blocked.value.fetched, "refused");
      assert.ok(
        blocked.value.seen.some((d) => d.startsWith("connect-src")),
        JSON.stringify(blocked.value),
      );
      assert.deepEqual(other.hits, [], "nothing reached the unnamed address");
      assert.deepEqual(named.hits, ["/ping"]);

      const code = await t.execAsync(
        `const s = document.createElement("script");
         s.textContent = "window.__inlineRan = true";
         document.body.append(s);
         let evalRan = false;
         try { evalRan = eval("true"); } catch { evalRan = false; }
         await new Promise((r) => setTimeout(r, 100));
         return { inline: window.__inlineRan === true, evalRan };`,
      );
      assert.deepEqual(code.value, { inline: false, evalRan: false });
    });
  } finally {
    named.close();
    other.close();
  }
});

test("the page's SQL cannot open another database; a 2 GB file is refused by its size", async () => {
  await withTerminal({}, async (t) => {
    await waitReady(t);
    const elsewhere = path.join(t.home, "elsewhere.db");
    const attach = await t.execAsync(
      `const db = await window.__SHELL__.sql.load("sqlite:warehouse.db");
       try { await db.execute(args[0]); return "ran"; } catch (e) { return e; }`,
      `ATTACH DATABASE '${elsewhere}' AS other`,
    );
    assert.equal(
      attach.value,
      "ATTACH is not allowed: statements may not open another database file (ATTACH, VACUUM INTO)",
    );
    assert.equal(fs.existsSync(elsewhere), false);
    await t.execute("INSERT OR REPLACE INTO SystemSettings (key, value) VALUES ('terminal_name', 'Guard Desk')");
    assert.deepEqual(await t.select("SELECT value FROM SystemSettings WHERE key = 'terminal_name'"), [
      { value: "Guard Desk" },
    ]);

    const big = path.join(t.home, "huge-scan.pdf");
    fs.closeSync(fs.openSync(big, "w"));
    fs.truncateSync(big, 2 * 1024 ** 3);
    assert.deepEqual(await t.invoke("read_file_base64", { path: big }), {
      ok: false,
      error: `The file is too large to open (2048 MB): ${big}. Files up to 128 MB can be opened, because the whole file is handed to the page in memory at once.`,
    });
    assert.equal((await t.invoke("greet", { name: "still here" })).ok, true);
  });
});
