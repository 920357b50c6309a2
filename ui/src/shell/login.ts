// The login card, the session a login opens, and "Switch User".
import { writeAudit } from "../data/audit";
import { invoke } from "../data/bridge";
import { cloudConfigured } from "../data/cloud";
import { errorText } from "../data/errors";
import { session, type User } from "../data/session";
import { cloudUsersNamed, setUserBadge, setUserPin, usersNamed } from "../data/repo/users";
import {
  displayName,
  findUser,
  loginCompanyId,
  readsAsPin,
  refusedOnUnbound,
  type Found,
  type UserRow,
  type Verifier,
} from "./login.logic";
import { applyPermissions, resetShell } from "./nav";
import { effectivePermissions } from "./nav.logic";
import { initScreens } from "./screens";
import { el } from "./dom";
import { reportError, reportWarning } from "../data/diagnostics";

/** Screen inits run once per page, at its first successful login. */
let screensInitialised = false;

function showError(message: string): void {
  const line = el<HTMLParagraphElement>("login-error");
  line.textContent = message;
  line.classList.add("visible");
}

function hideError(): void {
  const line = el<HTMLParagraphElement>("login-error");
  line.classList.remove("visible");
  line.textContent = "";
}

const verifier: Verifier = {
  pin: (stored, secret) => invoke("verify_pin", { stored, pin: secret }),
  badge: (stored, secret) => invoke("verify_badge", { stored, badge: secret }),
};

/** The cloud's match, or null: the local lookup decides whenever the cloud cannot. */
async function remoteUser(username: string, secret: string): Promise<Found<UserRow> | null> {
  try {
    if (!(await cloudConfigured())) return null;
    const rows = await cloudUsersNamed<UserRow>(username);
    const byPin = readsAsPin(secret);
    return await findUser(rows, secret, verifier, { pin: byPin, badge: !byPin });
  } catch (e) {
    reportWarning("Remote login failed, falling back to local:", e);
  }
  return null;
}

async function localUser(username: string, secret: string): Promise<Found<UserRow> | null> {
  const rows = await usersNamed<UserRow>(username);
  return findUser(rows, secret, verifier, { pin: true, badge: true });
}

/**
 * An old stored form (an unsalted PIN digest, a plain badge) that opened
 * this login is replaced by the current one, here and at the endpoint. A
 * failure is only logged: the login itself stands.
 */
async function renewStoredSecret(found: Found<UserRow>, secret: string): Promise<void> {
  try {
    if (found.renew === "pin") {
      await setUserPin(found.user.id, await invoke("hash_pin", { pin: secret }));
    } else if (found.renew === "barcode") {
      await setUserBadge(found.user.id, await invoke("badge_digest", { badge: secret }));
    }
  } catch (e) {
    reportWarning("Could not renew the stored login secret:", e);
  }
}

async function openSession(user: UserRow): Promise<void> {
  const username = String(user.username ?? "");
  await writeAudit({
    action: "LOGIN",
    entityType: "System",
    entityId: user.id,
    details: "User " + username + " logged into terminal",
    companyId: loginCompanyId(user, session.boundWarehouseId),
    userId: user.id,
  });

  session.currentUser = user as User;
  const badge = el("user-role-badge");
  badge.textContent = String(user.role ?? "");
  badge.dataset.role = String(user.role ?? "");
  el("user-display-name").textContent = displayName(user);

  resetShell();
  el("login-screen").hidden = true;
  el("app-shell").hidden = false;

  if (!screensInitialised) {
    screensInitialised = true;
    await initScreens();
  }
  await applyPermissions(effectivePermissions(user.permissions), true);
  // The focused field went away with the card; keyboard users continue in the shell.
  const focused = document.activeElement;
  if (!focused || focused === document.body || el("login-screen").contains(focused)) {
    (document.querySelector<HTMLElement>(".nav-btn.active") ?? el("switch-user-btn")).focus({ preventScroll: true });
  }
}

export async function login(rawUsername: string, rawSecret: string): Promise<void> {
  const typedName = rawUsername.trim();
  const secret = rawSecret.trim();
  if (typedName === "" || secret === "") {
    showError("Please enter both Username and Password");
    return;
  }
  const username = typedName.toLowerCase();
  try {
    const found = (await remoteUser(username, secret)) ?? (await localUser(username, secret));
    if (!found) {
      showError("Invalid Username or Password");
      const pin = el<HTMLInputElement>("login-pin");
      pin.value = "";
      pin.focus();
      return;
    }
    const user = found.user;
    if (refusedOnUnbound(user.role, session.boundWarehouseId)) {
      showError("Terminal not bound to a company. Contact Super Admin.");
      return;
    }
    if (found.renew) await renewStoredSecret(found, secret);
    await openSession(user);
  } catch (e) {
    reportError("Login DB error:", e);
    showError("Database Error Occurred: " + errorText(e));
  }
}

/** Back to the login card; the session's user stays as it was until the next login. */
export function switchUser(): void {
  el("app-shell").hidden = true;
  el("login-screen").hidden = false;
  el<HTMLInputElement>("login-username").value = "";
  el<HTMLInputElement>("login-pin").value = "";
  hideError();
  el<HTMLInputElement>("login-username").focus();
}

/** The last start-up step: until it has run the card does not react. */
export function wireLoginCard(): void {
  const form = el<HTMLFormElement>("login-card");
  const nameField = el<HTMLInputElement>("login-username");
  const pinField = el<HTMLInputElement>("login-pin");
  const button = el<HTMLButtonElement>("login-btn");

  nameField.addEventListener("keydown", (e) => {
    if (e.key !== "Enter") return;
    e.preventDefault();
    pinField.focus();
  });
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    // A second press while one attempt is running would log in twice and write two entries.
    if (button.disabled) return;
    button.disabled = true;
    void login(nameField.value, pinField.value).finally(() => {
      button.disabled = false;
    });
  });
  el<HTMLButtonElement>("switch-user-btn").addEventListener("click", switchUser);

  form.inert = false;
  form.classList.remove("starting");
  nameField.focus();
}
