// Page start-up. The login card stays inert until the sequence has finished.
import { appVersion } from "../data/bridge";
import { initCloudSchema } from "../data/cloudSchema";
import { errorText } from "../data/errors";
import { cloudPing } from "../data/ping";
import { initLocalSchema } from "../data/schema";
import { session } from "../data/session";
import { settingValue as storedSetting } from "../data/repo/settings";
import { outbox } from "../data/store";
import { CLOUD_TIMEOUT_MS, waitAtMost } from "../data/timeout.logic";
import { mountCloudIndicator } from "./cloudIndicator";
import { alertDialog } from "./dialogs";
import { wireLoginCard } from "./login";
import { wireSidebar } from "./nav";
import { reportError } from "../data/diagnostics";

export const PING_INTERVAL_MS = 60_000;

type StartupStep = () => Promise<void> | void;
const resumeSteps: StartupStep[] = [];

/**
 * Work that resumes what an earlier run left behind (the scan queue's
 * processor), run once after the ping timer is set and before the login card
 * comes alive. Modules register at import time, before start-up runs.
 */
export function registerStartupStep(fn: StartupStep): void {
  resumeSteps.push(fn);
}

async function settingValue(key: string): Promise<string | null> {
  const value = await storedSetting(key);
  return value === undefined || value === null ? null : String(value);
}

async function showVersion(): Promise<void> {
  try {
    const v = await appVersion();
    const line = document.getElementById("app-version");
    if (line) line.textContent = "v" + v;
  } catch (e) {
    reportError("Could not load app version", e);
  }
}

export async function startApp(): Promise<void> {
  const form = document.getElementById("login-card") as HTMLFormElement | null;
  if (form) {
    form.inert = true;
    form.classList.add("starting");
    // Before the card is wired, Enter must not submit the form and reload the page.
    form.addEventListener("submit", (e) => e.preventDefault());
  }

  mountCloudIndicator();
  await showVersion();
  try {
    await initLocalSchema();
  } catch (e) {
    // Start-up goes on with whatever the store holds.
    reportError("Failed to init DB:", e);
    await alertDialog("Critical DB Error:\n" + errorText(e));
  }
  try {
    // The pass's own seeds stay local; every write from here on is queued.
    await outbox.start();
  } catch (e) {
    reportError("Outbox start failed:", e);
  }
  try {
    // A slow or silent endpoint must not keep the login card inert: start-up
    // waits on the cloud for CLOUD_TIMEOUT_MS in all, and cloud work still
    // running then goes on behind the live card (its outcome reaches the
    // indicator as usual).
    const cloudDeadline = Date.now() + CLOUD_TIMEOUT_MS;
    const firstPing = initCloudSchema().then(cloudPing);
    await waitAtMost(firstPing, cloudDeadline - Date.now());
    session.terminalName = await settingValue("terminal_name");
    session.boundWarehouseId = await settingValue("terminal_warehouse_id");
    await waitAtMost(firstPing.then(cloudPing), cloudDeadline - Date.now());
    setInterval(() => void cloudPing(), PING_INTERVAL_MS);
    for (const step of resumeSteps) await step();
  } catch (e) {
    reportError("CRITICAL: DB Init Failed. UI may not work fully.", e);
  }

  wireSidebar();
  wireLoginCard();
  document.body.dataset.ready = "true";
}
