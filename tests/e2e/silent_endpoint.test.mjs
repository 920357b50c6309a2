// A configured cloud endpoint that takes the connection and then says nothing
// (or starts an answer and never finishes it) must not hold the terminal: the
// login card comes alive within the terminal's cloud time-out, a person logs
// in from the local store, and the indicator reads "SYNC ERROR".
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { test } from "node:test";

import { ROOT, logInToShell, waitFor, waitReady, withTerminal } from "./harness.mjs";

// The terminal's own limit, read from its source so the two cannot drift apart.
const CLOUD_TIMEOUT_MS = Number(
  /CLOUD_TIMEOUT_MS = ([\d_]+)/
    .exec(fs.readFileSync(path.join(ROOT, "ui/src/data/timeout.logic.ts"), "utf8"))[1]
    .replace(/_/g, ""),
);

const PREFLIGHT =
  "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, OPTIONS\r\n" +
  "Access-Control-Allow-Headers: Content-Type, X-API-KEY\r\nAccess-Control-Max-Age: 600\r\n\r\n";

/**
 * A loopback listener that accepts every connection and hands each request
 * (its first bytes) to `onRequest(socket, text)`, which may leave it unanswered.
 */
async function listener(onRequest) {
  const sockets = new Set();
  const methods = [];
  let connections = 0;
  const server = net.createServer((s) => {
    connections++;
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
    s.on("error", () => undefined);
    s.on("data", (d) => {
      const text = d.toString("latin1");
      const method = /^(OPTIONS|POST) /.exec(text)?.[1];
      if (method) methods.push(method);
      onRequest(s, text);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/api.php`,
    connections: () => connections,
    /** The methods of the requests received, in order. */
    methods,
    close: () =>
      new Promise((resolve) => {
        for (const s of sockets) s.destroy();
        server.close(resolve);
      }),
  };
}

const ENDPOINTS = [
  // Not even the browser's preflight is answered.
  ["accepts and never answers", "OPTIONS", () => undefined],
  [
    "starts its answers and never finishes them",
    "POST",
    (s, request) => {
      if (request.startsWith("OPTIONS ")) return s.write(PREFLIGHT);
      if (!request.startsWith("POST ")) return undefined; // the rest of a request body
      s.write(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n" +
          'Access-Control-Allow-Origin: *\r\n\r\n{"status":',
      );
    },
  ],
];

for (const [what, stalledAt, onRequest] of ENDPOINTS) {
  test(`an endpoint that ${what}: the card is live within the time-out, login works, SYNC ERROR and the login's entry waits`, async () => {
    const endpoint = await listener(onRequest);
    try {
      await withTerminal({ settings: { "cloud.url": endpoint.url, "cloud.api_key": "k-silent" } }, async (t) => {
        // The page has loaded; start-up is waiting on the endpoint.
        const loaded = Date.now();
        await waitReady(t, 4 * CLOUD_TIMEOUT_MS);
        const waited = Date.now() - loaded;
        // Before the limit existed the card stayed inert for the engine's own time-out, minutes.
        assert.ok(waited < 2 * CLOUD_TIMEOUT_MS, `start-up waited ${waited} ms on the cloud`);
        assert.ok(endpoint.connections() >= 1, "start-up asked the endpoint");
        assert.ok(endpoint.methods.includes(stalledAt), `a ${stalledAt} request was left hanging: ${endpoint.methods}`);
        assert.equal(await t.exec("return document.getElementById('login-card').inert"), false);

        await waitFor(async () => (await t.textOf("#cloud-label")) === "SYNC ERROR", {
          message: "the indicator to read SYNC ERROR",
        });
        assert.equal(await t.exec("return document.getElementById('cloud-status').dataset.state"), "error");
        await logInToShell(t);
        assert.equal(await t.textOf("#user-display-name"), "System SuperAdmin");
        // The login's audit entry waits for the endpoint instead of being dropped.
        await waitFor(async () => (await t.textOf("#cloud-label")) === "SYNC PENDING (1)", {
          message: "the indicator to read SYNC PENDING (1)",
        });
        assert.equal(await t.exec("return document.getElementById('cloud-status').dataset.state"), "pending");
        await t.screenshot(`silent-endpoint-${what.split(" ")[0]}`);
      });
    } finally {
      await endpoint.close();
    }
  });
}
