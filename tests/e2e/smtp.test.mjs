// The SMTP card of System Settings, through the real window: a person logs
// in, fills the card, saves, reloads and tests against real SMTP servers
// (aiosmtpd on loopback, plain with AUTH and STARTTLS with a test CA).
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { Child, ROOT, Terminal, logInToShell, tempDir, waitFor } from "./harness.mjs";

const SERVER_SCRIPT = path.join(ROOT, "tests/fixtures/mail/smtp_server.py");
const USER = "scans@corvane.test";
const PASSWORD = "Pa55-word!";

/** One aiosmtpd server from the mail fixtures; resolves once it prints its port. */
async function startSmtp(mode, extra = []) {
  const outdir = tempDir("corvane-smtp-");
  const child = new Child("/usr/bin/python3", [
    SERVER_SCRIPT,
    "--mode",
    mode,
    "--outdir",
    outdir,
    "--user",
    USER,
    "--password",
    PASSWORD,
    ...extra,
  ]);
  const port = await waitFor(() => Number(/PORT (\d+)/.exec(child.output)?.[1]), {
    message: `the ${mode} SMTP server to start`,
  }).catch((e) => {
    throw new Error(`${e.message}\n${child.output}`);
  });
  return { child, port, outdir };
}

const certDir = tempDir("corvane-smtp-certs-");
let plain;
let starttls;
let t;

before(async () => {
  [plain, starttls] = await Promise.all([startSmtp("plain"), startSmtp("starttls", ["--certdir", certDir])]);
  // The window trusts the test CA through the installation setting, never by switching verification off.
  t = await Terminal.open({
    settings: { "tls.ca_file": path.join(certDir, "ca.pem") },
  });
});

after(async () => {
  await t?.close();
  await Promise.all([plain?.child.stop(), starttls?.child.stop()]);
});

async function loginAndOpenSettings() {
  await logInToShell(t);
  await openScreen("System Settings");
  await t.findByText("SMTP Email Configuration");
}

/** Sidebar buttons carry their label as a tooltip (only the icon shows in a narrow window). */
async function openScreen(title) {
  const button = await waitFor(
    async () => {
      const [el] = await t.findAll(`nav button[title="${title}"]:not([hidden])`);
      return el;
    },
    { message: `the ${title} button` },
  );
  await t.click(button);
}

const field = (placeholder) => t.findByPlaceholder(placeholder);
const valueOf = (css) => t.exec("return document.querySelector(arguments[0]).value", css);

async function setField(placeholder, text) {
  const el = await field(placeholder);
  await t.clear(el);
  if (text) await t.type(el, text);
}

async function chooseEncryption(label) {
  await t.click(await t.find("#smtp-encryption"));
  await t.click(await t.findByText(label, { tag: "option" }));
}

/** Presses a button of the card and returns the alert it leads to, once answered. */
async function pressAndAnswer(label) {
  await t.clickText(label, { tag: "button" });
  return t.answerDialog();
}

async function testButton() {
  return t.exec("const b = document.getElementById('smtp-test-btn'); return [b.textContent, b.disabled];");
}

async function storedSettings() {
  const rows = await t.select("SELECT key, value FROM SystemSettings WHERE key LIKE 'smtp_%' ORDER BY key");
  return Object.fromEntries(rows.map((r) => [r.key, r.value]));
}

test("the card shows its controls in order, STARTTLS first in the list", async () => {
  await loginAndOpenSettings();
  const controls = await t.exec(
    "return Array.from(document.querySelectorAll('#settings-smtp input, #settings-smtp select, #settings-smtp button')).map((e) => [e.tagName, e.type, e.placeholder || (e.tagName === 'SELECT' ? e.value : e.textContent.trim())])",
  );
  assert.deepEqual(controls, [
    ["INPUT", "text", "smtp.office365.com"],
    ["INPUT", "number", "Port (e.g., 587)"],
    ["SELECT", "select-one", "starttls"],
    ["INPUT", "text", "Username"],
    ["INPUT", "password", "Password"],
    ["INPUT", "text", "Default Subject Line"],
    ["BUTTON", "button", "Save Configuration"],
    ["BUTTON", "button", "Test Connection"],
  ]);
  const options = await t.exec(
    "return Array.from(document.querySelectorAll('#smtp-encryption option')).map((o) => [o.value, o.text])",
  );
  assert.deepEqual(options, [
    ["starttls", "STARTTLS"],
    ["ssl_tls", "SSL/TLS"],
    ["none", "None"],
  ]);
  await t.screenshot("smtp-card-800x600");
});

test("checks before testing: every field filled, then a port that begins with a number", async () => {
  await setField("smtp.office365.com", "localhost");
  await setField("Port (e.g., 587)", String(plain.port));
  await setField("Username", USER);
  await setField("Password", "   ");
  assert.equal(await pressAndAnswer("Test Connection"), "Please fill in all SMTP fields before testing.");
  assert.deepEqual(await testButton(), ["Test Connection", false]);

  await setField("Password", PASSWORD);
  await setField("Port (e.g., 587)", ".5");
  assert.equal(await pressAndAnswer("Test Connection"), "Port must be a valid number.");
  assert.equal(fs.readdirSync(plain.outdir).length, 0, "nothing reached the server");
});

test("save stores the six values trimmed, the port as typed; reopening the screen reads them back", async () => {
  await setField("smtp.office365.com", "  localhost ");
  await setField("Port (e.g., 587)", String(plain.port));
  await chooseEncryption("None");
  await setField("Username", ` ${USER}`);
  await setField("Password", PASSWORD);
  await setField("Default Subject Line", " Scanned documents from Desk 3 ");
  assert.equal(await pressAndAnswer("Save Configuration"), "SMTP Settings saved successfully.");
  // The password is stored sealed (this installation has no cloud key: under
  // the terminal's own 0600 key file), never as typed.
  const stored = await storedSettings();
  assert.match(stored.smtp_pass, /^CVXS1L:[A-Za-z0-9+/=]+$/);
  assert.ok(!stored.smtp_pass.includes(PASSWORD));
  const keyFile = path.join(t.home, "state", "za.co.corvane.terminal", "settings_key");
  assert.equal(fs.statSync(keyFile).mode & 0o777, 0o600);
  assert.ok(!fs.readFileSync(path.join(t.home, "config", "za.co.corvane.terminal", "warehouse.db")).includes(PASSWORD));
  assert.deepEqual(stored, {
    smtp_encryption: "none",
    smtp_pass: stored.smtp_pass,
    smtp_port: String(plain.port),
    smtp_server: "localhost",
    smtp_subject: "Scanned documents from Desk 3",
    smtp_user: USER,
  });

  // A fresh page: the fields start empty and the screen's load fills them.
  await t.reload();
  await loginAndOpenSettings();
  await waitFor(async () => (await valueOf("#smtp-server")) === "localhost", {
    message: "the stored server",
  });
  assert.deepEqual(
    await Promise.all(
      ["#smtp-server", "#smtp-port", "#smtp-encryption", "#smtp-user", "#smtp-pass", "#smtp-subject"].map(valueOf),
    ),
    ["localhost", String(plain.port), "none", USER, PASSWORD, "Scanned documents from Desk 3"],
  );

  // A key without a row keeps what the field shows; the others come back from the store.
  await t.execute("DELETE FROM SystemSettings WHERE key = 'smtp_subject'");
  await setField("Default Subject Line", "Typed, not saved");
  await setField("Username", "someone@else.test");
  await openScreen("Local Metrics");
  await openScreen("System Settings");
  await waitFor(async () => (await valueOf("#smtp-user")) === USER, {
    message: "the stored user",
  });
  assert.equal(await valueOf("#smtp-subject"), "Typed, not saved");
});

test("test connection against the plain server: Testing... while it runs, success text, button back", async () => {
  await t.clickText("Test Connection", { tag: "button" });
  const message = await waitFor(() => t.dialogMessage(), {
    message: "the test result",
  });
  assert.equal(message, "Success! Connection successful!");
  assert.deepEqual(await testButton(), ["Testing...", true], "still testing while the result is shown");
  await t.answerDialog();
  assert.deepEqual(await testButton(), ["Test Connection", false]);
});

test("a refused login is shown as the command's plain-text error in JSON form", async () => {
  await setField("Password", "wrong-password");
  const message = await pressAndAnswer("Test Connection");
  assert.match(message, /^Connection test failed: "Connection test failed: .+"$/);
  assert.match(message, /535/, "the server's refusal is in the text");
  assert.deepEqual(await testButton(), ["Test Connection", false]);
  assert.equal(
    await t
      .invoke("reveal_setting", { key: "smtp_pass", value: (await storedSettings()).smtp_pass })
      .then((r) => r.value),
    PASSWORD,
    "a failed test stores nothing",
  );
});

test("an unsaved change is tested as it stands: STARTTLS against a server with a certificate for localhost", async () => {
  await setField("Port (e.g., 587)", String(starttls.port));
  await chooseEncryption("STARTTLS");
  await setField("Password", PASSWORD);
  assert.equal(await pressAndAnswer("Test Connection"), "Success! Connection successful!");
  // The plain server refuses to upgrade when STARTTLS is demanded.
  await setField("Port (e.g., 587)", String(plain.port));
  const refused = await pressAndAnswer("Test Connection");
  assert.match(refused, /^Connection test failed: "Connection test failed: .+"$/);
  assert.equal((await storedSettings()).smtp_encryption, "none", "the stored settings are untouched");
  await t.screenshot("smtp-card-tested");
});

test("a plain password saved by an earlier terminal is shown and tested as it is, and sealed at the next save", async () => {
  await t.execute("INSERT OR REPLACE INTO SystemSettings (key, value) VALUES ('smtp_pass', $1)", [PASSWORD]);
  await t.execute("INSERT OR REPLACE INTO SystemSettings (key, value) VALUES ('smtp_port', $1)", [String(plain.port)]);
  await t.execute("INSERT OR REPLACE INTO SystemSettings (key, value) VALUES ('smtp_encryption', 'none')");
  // The password field still shows what the last journey typed; the stored encryption tells the reload apart.
  assert.equal(await valueOf("#smtp-encryption"), "starttls");
  await openScreen("Local Metrics");
  await openScreen("System Settings");
  await waitFor(async () => (await valueOf("#smtp-encryption")) === "none", { message: "the screen to reload" });
  assert.equal(await valueOf("#smtp-pass"), PASSWORD, "the plain stored password");
  assert.equal(await pressAndAnswer("Test Connection"), "Success! Connection successful!");
  assert.equal(await pressAndAnswer("Save Configuration"), "SMTP Settings saved successfully.");
  const sealed = (await storedSettings()).smtp_pass;
  assert.match(sealed, /^CVXS1L:/);

  // A damaged stored value: the screen says why in the log and stays usable.
  await t.execute("INSERT OR REPLACE INTO SystemSettings (key, value) VALUES ('smtp_pass', $1)", [
    sealed.slice(0, -6) + "AAAAAA",
  ]);
  // A changed server name tells the reload apart from the values still shown from before.
  await t.execute("INSERT OR REPLACE INTO SystemSettings (key, value) VALUES ('smtp_server', '127.0.0.1')");
  const revealed = await t.invoke("reveal_setting", { key: "smtp_pass", value: (await storedSettings()).smtp_pass });
  assert.deepEqual(revealed, {
    ok: false,
    error:
      "The stored smtp_pass cannot be read with this terminal's settings key: it is damaged or was saved on another terminal. Please enter it again and save.",
  });
  assert.equal(await valueOf("#smtp-server"), "localhost");
  await openScreen("Local Metrics");
  await openScreen("System Settings");
  await waitFor(async () => (await valueOf("#smtp-server")) === "127.0.0.1", { message: "the screen to reload" });
  assert.equal(await valueOf("#smtp-pass"), "", "an unreadable password is not shown as its sealed text");
  await setField("Password", PASSWORD);
  assert.equal(await pressAndAnswer("Save Configuration"), "SMTP Settings saved successfully.");
  const again = await t.invoke("reveal_setting", { key: "smtp_pass", value: (await storedSettings()).smtp_pass });
  assert.deepEqual(again, { ok: true, value: PASSWORD });
});
