// End-to-end harness: starts WebKitWebDriver on a free loopback port with a
// fresh per-terminal home (XDG folders, TMPDIR, installation settings), opens
// a W3C session on build/corvane --automation and offers verbs that act as a
// person would (find by text or placeholder, type, click, read dialogs) plus
// __SHELL__ calls for set-up and checks.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const BUILD = process.env.CORVANE_BUILD_DIR || path.join(ROOT, "build");
// CORVANE_BINARY drives another executable, e.g. the installed /usr/bin/corvane.
export const CORVANE = process.env.CORVANE_BINARY || path.join(BUILD, "corvane");

// The web element reference is the one member of the returned object.
function elementId(ref) {
  return Object.values(ref)[0];
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Every folder a journey makes (terminal homes, cloud files, certificates,
// mail spools) is removed when the journey's process ends, passed or failed.
// CORVANE_E2E_KEEP=1 keeps them for a post-mortem.
const made = [];
process.on("exit", () => {
  if (process.env.CORVANE_E2E_KEEP === "1") return;
  for (const dir of made) fs.rmSync(dir, { recursive: true, force: true });
});

/** A fresh folder under the system's temporary folder, removed when the journey ends. */
export function tempDir(prefix = "corvane-e2e-") {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  made.push(dir);
  return dir;
}

export async function waitFor(fn, { timeout = 15000, interval = 100, message = "condition" } = {}) {
  const start = Date.now();
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() - start > timeout) {
      throw new Error(`Timed out waiting for ${message}${last ? ": " + (last.message || last) : ""}`);
    }
    await sleep(interval);
  }
}

async function waitForPort(port, timeout = 15000) {
  await waitFor(
    () =>
      new Promise((resolve) => {
        const s = net.connect(port, "127.0.0.1", () => {
          s.end();
          resolve(true);
        });
        s.on("error", () => resolve(false));
      }),
    { timeout, message: `port ${port}` },
  );
}

/** A child process whose output is kept for failure reports and which is always killed. */
export class Child {
  constructor(cmd, args, opts = {}) {
    this.output = "";
    this.stdout = "";
    this.stderr = "";
    this.proc = spawn(cmd, args, { stdio: ["ignore", "pipe", "pipe"], detached: true, ...opts });
    this.proc.stdout.on("data", (d) => {
      this.output += d;
      this.stdout += d;
    });
    this.proc.stderr.on("data", (d) => {
      this.output += d;
      this.stderr += d;
    });
    this.exited = new Promise((resolve) => this.proc.on("exit", (code, sig) => resolve({ code, sig })));
    // After exit and both streams read to their end.
    this.closed = new Promise((resolve) => this.proc.on("close", resolve));
  }
  async stop(signal = "SIGTERM") {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    try {
      process.kill(-this.proc.pid, signal);
    } catch {
      /* already gone */
    }
    const t = setTimeout(() => {
      try {
        process.kill(-this.proc.pid, "SIGKILL");
      } catch {
        /* gone */
      }
    }, 3000);
    await this.exited;
    clearTimeout(t);
  }
}

/** Writes an installation.ini and returns the environment of one terminal. */
export function terminalEnv(home, settings = {}) {
  const dirs = {
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_STATE_HOME: path.join(home, "state"),
    XDG_CACHE_HOME: path.join(home, "cache"),
    TMPDIR: path.join(home, "tmp"),
  };
  for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true });
  const defaults = {
    "superadmin.pin": "482913",
    "superadmin.badge": "SA-0000001",
    "opener.command": "true",
  };
  const all = { ...defaults, ...settings };
  const ini = Object.entries(all)
    .filter(([, v]) => v !== undefined && v !== null)
    .map(([k, v]) => {
      const [section, ...rest] = k.split(".");
      return `[${section}]\n${rest.join(".")} = ${v}\n`;
    })
    .join("");
  fs.mkdirSync(path.join(dirs.XDG_CONFIG_HOME, "corvane"), { recursive: true });
  fs.writeFileSync(path.join(dirs.XDG_CONFIG_HOME, "corvane", "installation.ini"), ini);
  const env = { ...process.env, ...dirs, HOME: home };
  // Settings come from the file only, never from the runner's environment.
  for (const k of Object.keys(env)) if (k.startsWith("CORVANE_")) delete env[k];
  env.CORVANE_BUILD_DIR = BUILD;
  // A terminal searches for scanners with a SANE configuration of its own:
  // none unless the journey brings one, so no search leaves this machine.
  if (!env.SANE_CONFIG_DIR) {
    const sane = path.join(home, "sane-none");
    fs.mkdirSync(sane, { recursive: true });
    fs.writeFileSync(path.join(sane, "dll.conf"), "");
    env.SANE_CONFIG_DIR = sane;
  }
  return env;
}

export class Terminal {
  /**
   * Opens the real window under WebKitWebDriver.
   * @param {{home?: string, settings?: Record<string,string>, env?: Record<string,string>, width?: number, height?: number}} opts
   * `env` adds variables that are not installation settings (such as SANE_CONFIG_DIR).
   */
  static async open(opts = {}) {
    const t = new Terminal();
    t.home = opts.home || tempDir();
    t.env = { ...terminalEnv(t.home, opts.settings), ...opts.env };
    t.port = await freePort();
    t.driver = new Child("WebKitWebDriver", [`--port=${t.port}`], { env: t.env });
    // A window that never came up must not leave its driver behind (the
    // journey's process would wait for it for good).
    try {
      await waitForPort(t.port);
      const caps = {
        capabilities: {
          alwaysMatch: {
            "webkitgtk:browserOptions": { binary: CORVANE, args: ["--automation"] },
          },
        },
      };
      const res = await t.raw("POST", "/session", caps);
      t.session = res.value.sessionId;
      await t.waitForPage();
    } catch (e) {
      await t.close();
      throw e;
    }
    return t;
  }

  /**
   * One WebDriver request. WebKitWebDriver can leave a request unanswered
   * for good when the window dies under it (a kill), so every request has
   * a deadline; scripts themselves end at the driver's 30 s script timeout,
   * well inside the default.
   */
  async raw(method, urlPath, body, { timeout = 120000 } = {}) {
    let r, json;
    try {
      r = await fetch(`http://127.0.0.1:${this.port}${urlPath}`, {
        method,
        headers: { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(timeout),
      });
      json = await r.json();
    } catch (e) {
      if (e.name !== "TimeoutError") throw e;
      const said = (this.driver?.output ?? "").slice(-4000);
      const late = new Error(`WebDriver ${method} ${urlPath}: no answer within ${timeout} ms\n${said}`, { cause: e });
      late.webdriver = "no answer";
      throw late;
    }
    if (!r.ok) {
      const v = json.value || {};
      const e = new Error(`WebDriver ${method} ${urlPath}: ${v.error}: ${v.message}\n${this.driver?.output ?? ""}`);
      e.webdriver = v.error;
      throw e;
    }
    return json;
  }

  async cmd(method, rel, body, options) {
    return (await this.raw(method, `/session/${this.session}${rel}`, body, options)).value;
  }

  async waitForPage() {
    await waitFor(
      async () => (await this.exec("return document.readyState === 'complete' && !!window.__SHELL__")) === true,
      { message: "the page to load" },
    );
  }

  /**
   * Reloads the page and waits for the new one. The old page is loaded too
   * until the reload begins, so a mark left on it tells the two apart.
   */
  async reload() {
    await this.exec("window.__beforeReload = true; setTimeout(() => location.reload(), 0); return true;");
    await waitFor(
      async () =>
        (await this.exec(
          "return !window.__beforeReload && document.readyState === 'complete' && !!window.__SHELL__",
        )) === true,
      { timeout: 30000, message: "the reloaded page to load" },
    );
  }

  exec(script, ...args) {
    return this.cmd("POST", "/execute/sync", { script, args });
  }

  /** `exec` with a deadline of its own, for a window that may die while it answers. */
  execWithin(timeout, script, ...args) {
    return this.cmd("POST", "/execute/sync", { script, args }, { timeout });
  }

  /** Runs an async function body; `args` are available as `args`. Resolves with its value or {__error}. */
  async execAsync(body, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      const args = Array.prototype.slice.call(arguments, 0, -1);
      (async () => { ${body} })().then((v) => done({ ok: true, value: v }), (e) => done({ ok: false, error: (e && e.message) || e }));`;
    const r = await this.cmd("POST", "/execute/async", { script, args });
    return r;
  }

  /** __SHELL__.invoke through the real bridge: {ok, value} or {ok:false, error}. */
  invoke(name, args = {}) {
    return this.execAsync("return await window.__SHELL__.invoke(args[0], args[1]);", name, args);
  }

  /** One SQL statement through the page's own facility. */
  async sql(op, sql, values = []) {
    const r = await this.execAsync(
      `const db = await window.__SHELL__.sql.load("sqlite:warehouse.db"); return await db[args[0]](args[1], args[2]);`,
      op,
      sql,
      values,
    );
    if (!r.ok) throw new Error(`SQL failed: ${r.error} (${sql})`);
    return r.value;
  }

  select(sql, values = []) {
    return this.sql("select", sql, values);
  }

  execute(sql, values = []) {
    return this.sql("execute", sql, values);
  }

  /** A find that races a re-render can see its node replaced mid-lookup; looking again is the answer. */
  async findFresh(rel, css) {
    for (let attempt = 1; ; attempt++) {
      try {
        return await this.cmd("POST", rel, { using: "css selector", value: css });
      } catch (e) {
        if (e.webdriver !== "stale element reference" || attempt === 5) throw e;
        await sleep(50);
      }
    }
  }

  async find(css) {
    return elementId(await this.findFresh("/element", css));
  }

  async findAll(css) {
    return (await this.findFresh("/elements", css)).map(elementId);
  }

  /** A visible element whose own text (trimmed) equals or contains `text`. */
  async findByText(text, { tag = "*", exact = true, timeout = 10000 } = {}) {
    const lit = JSON.stringify(text).slice(1, -1).replace(/'/g, "\\'");
    const cond = exact ? `normalize-space(.)='${lit}'` : `contains(normalize-space(.),'${lit}')`;
    const xpath = `//${tag}[${cond}][not(ancestor-or-self::*[@hidden])][not(.//*[${cond}])]`;
    return waitFor(
      async () => {
        const els = await this.cmd("POST", "/elements", { using: "xpath", value: xpath });
        for (const e of els) {
          const id = elementId(e);
          if (await this.cmd("GET", `/element/${id}/displayed`)) return id;
        }
        return null;
      },
      { timeout, message: `element with text "${text}"` },
    );
  }

  async findByPlaceholder(placeholder, { timeout = 10000 } = {}) {
    return waitFor(
      async () => {
        const els = await this.findAll(`[placeholder=${JSON.stringify(placeholder)}]`);
        for (const id of els) if (await this.cmd("GET", `/element/${id}/displayed`)) return id;
        return null;
      },
      { timeout, message: `field with placeholder "${placeholder}"` },
    );
  }

  async click(el) {
    await this.cmd("POST", `/element/${el}/click`, {});
  }

  async clickText(text, opts) {
    await this.click(await this.findByText(text, opts));
  }

  async type(el, text) {
    await this.cmd("POST", `/element/${el}/value`, { text });
  }

  async clear(el) {
    await this.cmd("POST", `/element/${el}/clear`, {});
  }

  /** Types into the focused element as a keyboard-wedge reader would (text then Enter). */
  async typeKeys(text) {
    const actions = [];
    for (const ch of text) actions.push({ type: "keyDown", value: ch }, { type: "keyUp", value: ch });
    await this.cmd("POST", "/actions", { actions: [{ type: "key", id: "kbd", actions }] });
    await this.cmd("DELETE", "/actions");
  }

  async pressEnter(el) {
    await this.type(el, "\uE007");
  }

  text(el) {
    return this.cmd("GET", `/element/${el}/text`);
  }

  async textOf(css) {
    return this.exec("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css);
  }

  async visible(css) {
    return this.exec(
      "const e = document.querySelector(arguments[0]); if (!e) return false; const r = e.getBoundingClientRect(); return !e.closest('[hidden]') && r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden';",
      css,
    );
  }

  /** The open in-page dialog's message, or null. */
  dialogMessage() {
    return this.exec(
      "const d = document.getElementById('app-dialog'); return d && d.open ? document.getElementById('app-dialog-message').textContent : null;",
    );
  }

  /** Waits for a dialog, checks nothing, answers it; returns its message. */
  async answerDialog({ accept = true, text } = {}) {
    const message = await waitFor(() => this.dialogMessage(), { message: "a dialog" });
    if (text !== undefined) {
      const input = await this.find("#app-dialog-input");
      await this.clear(input);
      await this.type(input, text);
    }
    await this.click(await this.find(accept ? "#app-dialog-ok" : "#app-dialog-cancel"));
    // A prompt followed at once by the next question reopens the dialog within
    // the same task, so "answered" means closed or showing another message.
    await waitFor(async () => (await this.dialogMessage()) !== message, {
      message: `the dialog "${message}" to be answered`,
    });
    return message;
  }

  /**
   * Saves a PNG under build/screenshots for people to look at. WebKitWebDriver
   * occasionally never answers a screenshot on Xvfb; that is reported and the
   * journey goes on, since a screenshot asserts nothing.
   */
  async screenshot(name, { timeout = 30000 } = {}) {
    let b64;
    try {
      // Frames can lag far behind the DOM under load: wait until the latest state is painted.
      await this.execAsync("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
      const r = await fetch(`http://127.0.0.1:${this.port}/session/${this.session}/screenshot`, {
        signal: AbortSignal.timeout(timeout),
      });
      b64 = (await r.json()).value;
      if (!r.ok) throw new Error(b64 && b64.message);
    } catch (e) {
      console.warn(`screenshot ${name} skipped: ${e.message || e}`);
      return null;
    }
    const dir = path.join(BUILD, "screenshots");
    fs.mkdirSync(dir, { recursive: true });
    const file = path.join(dir, `${name}.png`);
    fs.writeFileSync(file, Buffer.from(b64, "base64"));
    return file;
  }

  async setWindowSize(width, height) {
    await this.cmd("POST", "/window/rect", { width, height });
  }

  async close() {
    if (this.session) {
      try {
        await this.raw("DELETE", `/session/${this.session}`);
      } catch {
        /* the window may be gone already */
      }
      this.session = null;
    }
    await this.driver?.stop();
  }
}

/** The last lines of the terminal's corvane.log under `home`, or "" when it wrote none. */
export function diagnosticsTail(home, lines = 30) {
  const state = path.join(home, "state");
  let found = "";
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name === "corvane.log") found = p;
    }
  };
  try {
    walk(state);
    return found ? fs.readFileSync(found, "utf8").trimEnd().split("\n").slice(-lines).join("\n") : "";
  } catch {
    return "";
  }
}

/**
 * Runs `fn` with a terminal that is always closed afterwards. A failure
 * carries the end of the terminal's own log: what the page reported while
 * the journey waited is often the reason it waited in vain.
 */
export async function withTerminal(opts, fn) {
  const t = await Terminal.open(opts);
  try {
    return await fn(t);
  } catch (e) {
    const tail = diagnosticsTail(t.home);
    if (tail && e instanceof Error) e.message += `\n--- the terminal's corvane.log ends with ---\n${tail}`;
    throw e;
  } finally {
    await t.close();
  }
}

/**
 * Starts build/corvane-cloud on a free loopback port with a temporary SQLite
 * file. Returns {url, key, port, dbPath, request(action, sql, params), stop()}.
 * `request` speaks the endpoint's protocol directly (test set-up and checks).
 */
export async function startCloud({ key = "test-key-" + Math.random().toString(36).slice(2), dbPath, port } = {}) {
  port = port || (await freePort());
  dbPath = dbPath || path.join(tempDir("corvane-cloud-"), "cloud.db");
  const env = {
    ...process.env,
    CORVANE_CLOUD_API_KEY: key,
    CORVANE_CLOUD_LISTEN: `127.0.0.1:${port}`,
    CORVANE_CLOUD_DATABASE: dbPath,
  };
  const child = new Child(path.join(BUILD, "corvane-cloud"), [], { env });
  await waitForPort(port);
  const url = `http://127.0.0.1:${port}/api.php`;
  return {
    url,
    key,
    port,
    dbPath,
    child,
    settings: { "cloud.url": url, "cloud.api_key": key },
    async request(action, sql, params = []) {
      const r = await fetch(url, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-API-KEY": key },
        body: JSON.stringify({ action, sql, params, api_key: key }),
      });
      return r.json();
    },
    async query(sql, params = []) {
      const a = await this.request("query", sql, params);
      if (a.status !== "success") throw new Error(`cloud query failed: ${a.message} (${sql})`);
      return a.data;
    },
    async exec(sql, params = []) {
      const a = await this.request("execute", sql, params);
      if (a.status !== "success") throw new Error(`cloud execute failed: ${a.message} (${sql})`);
      return a.affected_rows;
    },
    stop: () => child.stop(),
  };
}

export const APP_ID = "za.co.corvane.terminal";

// The stand-in engine copies the page files listed in pages-<source>.txt
// beside it into the -o pattern, in order, after DELAY seconds; a source
// without a list fails as a scanner without that source does.
const FAKE_ENGINE = `#!/bin/bash
here="$(dirname "$0")"
out=""; src=""
while [ $# -gt 0 ]; do
  case "$1" in -o) out="$2"; shift;; --source) src="$2"; shift;; esac
  shift
done
list="$here/pages-$src.txt"
[ -f "$list" ] || { echo "The scanner has no $src source." >&2; exit 3; }
sleep DELAY
n=1
while IFS= read -r f; do cp "$f" "\${out//'$(n)'/$n}"; n=$((n+1)); done < "$list"
echo "Scanned $((n-1)) page(s)."
`;

/**
 * Scanning in a terminal home without a scanner: SANE's test backend lists
 * `devices` scanners (folder returned as `sane`, for SANE_CONFIG_DIR), and the
 * engine folder holds a stand-in engine that hands over real page images, so
 * the worker's blank, orientation, recognition and PDF steps run on them.
 * `loadPages(source, files)` chooses what the next scan of a source ("glass",
 * "feeder", "duplex") hands over.
 */
export function fakeScanEngine(home, { devices = 2, delaySeconds = 0 } = {}) {
  const engineDir = path.join(home, "data", APP_ID, "scan-engine", "App");
  fs.mkdirSync(engineDir, { recursive: true });
  fs.writeFileSync(path.join(engineDir, "corvane-scan-engine"), FAKE_ENGINE.replace("DELAY", String(delaySeconds)), {
    mode: 0o755,
  });
  const sane = path.join(home, "sane");
  fs.mkdirSync(sane, { recursive: true });
  fs.writeFileSync(path.join(sane, "dll.conf"), "test\n");
  fs.writeFileSync(path.join(sane, "test.conf"), `number_of_devices ${devices}\ntest-picture "Grid"\n`);
  return {
    engineDir,
    sane,
    loadPages(source, files) {
      fs.writeFileSync(path.join(engineDir, `pages-${source}.txt`), files.map((f) => f + "\n").join(""));
    },
  };
}

/** Calls a function the page exposes to WebDriver-driven journeys (see ui/src/testhooks.ts). */
export async function callHook(t, name, ...args) {
  const r = await t.execAsync(
    "const fn = window.__CORVANE_TEST__ && window.__CORVANE_TEST__[args[0]]; if (!fn) throw new Error('no test hook ' + args[0]); return await fn(...args.slice(1));",
    name,
    ...args,
  );
  if (!r.ok) throw new Error(`hook ${name} failed: ${r.error}`);
  return r.value;
}

/**
 * Logs in through the card as a person would: waits for start-up, types the
 * user name and the PIN or badge (an empty one stays empty), presses LOGIN and
 * waits until the attempt has ended (the button stays disabled for the whole
 * attempt, screens and permissions included). Whether it succeeded is the
 * caller's to check.
 */
export async function logIn(t, username = "superadmin", secret = "482913") {
  await waitReady(t);
  const name = await t.findByPlaceholder("Enter username");
  await t.clear(name);
  if (username) await t.type(name, username);
  const pin = await t.find("#login-pin");
  await t.clear(pin);
  if (secret) await t.type(pin, secret);
  await t.clickText("LOGIN", { tag: "button" });
  await waitFor(async () => (await t.exec("return document.getElementById('login-btn').disabled")) === false, {
    message: "the login attempt to end",
  });
}

/** Logs in and waits for the application shell. */
export async function logInToShell(t, username, secret) {
  await logIn(t, username, secret);
  await waitFor(() => t.visible("#app-shell"), { message: "the application shell" });
}

/** Waits until the page's start-up sequence has finished (the login card is live). */
export async function waitReady(t, timeout = 20000) {
  await waitFor(async () => (await t.exec("return document.body.dataset.ready === 'true'")) === true, {
    timeout,
    message: "start-up to finish",
  });
}
