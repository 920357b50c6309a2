// The installed packages as an installer meets them: the endpoint started
// from its packaged settings file (no systemd), the terminal from /usr/bin
// with an installation file made by `corvane --init-installation`, logging in
// with the PIN it printed, its cloud indicator green on that endpoint.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { Child, logInToShell, tempDir, waitFor, waitReady, withTerminal } from "../e2e/harness.mjs";

process.env.WEBKIT_DISABLE_COMPOSITING_MODE = "1";
process.env.CORVANE_BINARY = process.env.CORVANE_BINARY || "/usr/bin/corvane";

test("the installed terminal reaches the installed endpoint and logs in with the generated PIN", async () => {
  const key = fs.readFileSync("/etc/corvane/cloud-api-key", "utf8").trim();
  assert.ok(key.length >= 32, "the package made a key");

  // The packaged settings file as it is; only the port and the database file
  // move, so the test neither collides with a running service nor writes to
  // /var/lib.
  const db = path.join(tempDir("corvane-pkg-cloud-"), "cloud.db");
  const cloud = new Child("/usr/bin/corvane-cloud", ["--config", "/etc/corvane/cloud.ini"], {
    env: { ...process.env, CORVANE_CLOUD_LISTEN: "127.0.0.1:0", CORVANE_CLOUD_DATABASE: db },
  });
  try {
    const line = await waitFor(() => /listening on (http:\/\/\S+)/.exec(cloud.stdout), {
      message: `the endpoint's first line (${cloud.output})`,
    });
    const url = `${line[1]}/api.php`;
    const ping = await fetch(url, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-API-KEY": key },
      body: JSON.stringify({ action: "ping", sql: "", params: [], api_key: key }),
    });
    assert.equal(ping.status, 200);
    assert.deepEqual(await ping.json(), { status: "success" });

    // An installer's first step: a PIN and badge for this user, printed once.
    const home = tempDir("corvane-pkg-home-");
    const ini = path.join(home, "config", "corvane", "installation.ini");
    fs.mkdirSync(path.dirname(ini), { recursive: true });
    fs.writeFileSync(ini, `[cloud]\nurl = ${url}\napi_key = ${key}\n\n[opener]\ncommand = true\n`);
    const printed = execFileSync("/usr/bin/corvane", ["--init-installation"], {
      env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, "config") },
      encoding: "utf8",
    });
    const m = /PIN (\d{6}), badge (SA-\d{7})/.exec(printed);
    assert.ok(m, printed);
    assert.equal(fs.statSync(ini).mode & 0o777, 0o600);
    const settings = fs.readFileSync(ini, "utf8");
    assert.match(settings, new RegExp(`pin = ${m[1]}`));
    assert.match(settings, /api_key = /, "the cloud settings stayed");

    // The harness writes its own installation file; hand it the same settings.
    await withTerminal(
      {
        home,
        settings: {
          "cloud.url": url,
          "cloud.api_key": key,
          "superadmin.pin": m[1],
          "superadmin.badge": m[2],
          "opener.command": "true",
        },
      },
      async (t) => {
        const card = await waitFor(() => t.visible("#login-card"), { message: "the login card" });
        assert.ok(card);
        await waitReady(t);
        // The terminal reached the installed endpoint with the packaged key.
        assert.equal(await t.textOf("#cloud-label"), "CLOUD SYNCED");
        await t.screenshot("package-installed-login");
        await logInToShell(t, "superadmin", m[1]);
      },
    );
  } finally {
    await cloud.stop();
  }
});
