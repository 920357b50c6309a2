// "Super Admin Configuration": this terminal's name and binding, the health of
// every terminal, the update broadcast, the AI keys, warehouses and companies
// with their Xero connection, and the full push of local data to the cloud.
import "./admin.css";
import "./console.css";
import { isCloudSynced } from "../data/cloud";
import { fullCloudPush } from "../data/push";
import { invoke, listen } from "../data/bridge";
import { errorText } from "../data/errors";
import { protectSetting, revealSetting } from "../data/secrets";
import { session } from "../data/session";
import {
  addCompany as addCompanyRow,
  addWarehouse as addWarehouseRow,
  cloudCompanies,
  cloudWarehouses,
  companiesByName,
  deleteCompany as deleteCompanyRow,
  deleteWarehouse as deleteWarehouseRow,
  setTaxSetting,
  storePulledCompany,
  storePulledWarehouse,
  updateCompany,
  updateWarehouse,
  warehousesByName,
} from "../data/repo/companies";
import { cloudSettingsLike, saveSetting, saveSettingRow, settingsNamed } from "../data/repo/settings";
import { deleteBoundData, terminalHealth } from "../data/repo/terminal";
import { cloudUsersOfWarehouse, storeBoundUser } from "../data/repo/users";
import { outbox } from "../data/store";
import { CLOUD_TIMEOUT_MS } from "../data/timeout.logic";
import { alertDialog, confirmDialog, promptDialog } from "../shell/dialogs";
import { badge, button, cell, el, emptyRow, text, textElement } from "../shell/dom";
import { registerInit, registerLoad } from "../shell/screens";
import { loadFailedWrites, wireFailedWrites } from "./failedWrites";
import {
  type ApiKeyName,
  type Company,
  type Warehouse,
  bindDoneMessage,
  bindingControls,
  broadcastValues,
  checkCompany,
  checkWarehouse,
  healthRow,
  maskKey,
  nextTax,
  preselectedWarehouse,
  pushFraction,
  settingsLikePattern,
  shownTax,
  storedApiKeys,
  UNBIND_PROMPT,
  UNBIND_WARNING,
  unbindConfirmed,
  warehouseNameOf,
  warehouseSettings,
} from "./console.logic";
import { logLine, reportError, reportShownError, reportShownWarning } from "../data/diagnostics";

const field = (id: string): HTMLInputElement => el<HTMLInputElement>(id);

function option(value: string, label: string, disabled = false): HTMLOptionElement {
  const o = document.createElement("option");
  o.value = value;
  o.textContent = label;
  o.disabled = disabled;
  return o;
}

/** A reload runs the page's start-up again, with the new binding and the login card. */
function reloadUi(): void {
  location.reload();
}

// ---------------------------------------------------------------- console load

async function pullFromCloud(): Promise<{ warehouses: Warehouse[]; companies: Company[] }> {
  const pulled = { warehouses: [] as Warehouse[], companies: [] as Company[] };
  // The endpoint's rows replace local ones: only once it holds this terminal's own writes.
  if (!isCloudSynced()) return pulled;
  logLine("Super Admin: Pulling warehouses and companies from cloud database...");
  if (!(await outbox.flush(CLOUD_TIMEOUT_MS))) return pulled;
  try {
    const now = new Date().toISOString();
    const warehouses = await cloudWarehouses();
    pulled.warehouses = warehouses as unknown as Warehouse[];
    for (const w of warehouses) await storePulledWarehouse(w, now);
    const companies = await cloudCompanies();
    pulled.companies = companies as unknown as Company[];
    for (const c of companies) await storePulledCompany(c, now);
  } catch (e) {
    reportShownWarning("Cloud pull failed, falling back to local SQLite", e);
  }
  return pulled;
}

function fillWarehouseLists(warehouses: readonly Warehouse[]): void {
  const binding = el<HTMLSelectElement>("terminal-warehouse-select");
  binding.replaceChildren(
    option("", "Select a warehouse...", true),
    ...warehouses.map((w) => option(w.id, text(w.name))),
  );
  binding.value = preselectedWarehouse(warehouses, session.boundWarehouseId) ?? "";

  const assign = el<HTMLSelectElement>("new-company-warehouse");
  const placeholder = option("", "Assign to Warehouse...", true);
  assign.replaceChildren(placeholder, ...warehouses.map((w) => option(w.id, text(w.name))));
  placeholder.selected = true;
}

function drawWarehouses(warehouses: readonly Warehouse[]): void {
  el("warehouses-table-body").replaceChildren(
    ...warehouses.map((w) => {
      const tr = document.createElement("tr");
      tr.dataset.warehouseId = w.id;
      const actions = cell("", "col-actions");
      actions.append(
        button("Edit", "btn btn-secondary btn-small", () => void editWarehouse(w)),
        button("Delete", "btn btn-danger btn-small", () => void deleteWarehouse(w)),
      );
      tr.append(cell(w.id, "mono console-id"), cell(text(w.name)), cell(text(w.location), "muted-cell"), actions);
      return tr;
    }),
  );
}

async function xeroConnected(companyId: string): Promise<boolean> {
  try {
    const status = await invoke("check_xero_auth_status", { companyId });
    // Anything but a plain true (a malformed answer included) reads as not connected.
    return status?.connected === true;
  } catch (e) {
    reportError("Failed to check xero status for company", companyId, e);
    return false;
  }
}

function companyRow(c: Company, warehouses: readonly Warehouse[], connected: boolean): HTMLTableRowElement {
  const tr = document.createElement("tr");
  tr.dataset.companyId = c.id;

  const tax = shownTax(c.tax_setting);
  const taxCell = cell("", "console-tax");
  const taxBadge = badge(tax, "badge " + (tax === "Inclusive" ? "badge-tax-inclusive" : "badge-tax-exclusive"));
  const toggle = document.createElement("a");
  toggle.href = "#";
  toggle.className = "console-link";
  toggle.textContent = "Toggle";
  toggle.addEventListener("click", (e) => {
    e.preventDefault();
    void toggleTax(c);
  });
  taxCell.append(taxBadge, toggle);

  const xeroCell = cell("", "console-xero");
  const status = textElement(
    "span",
    connected ? "Connected" : "Not Connected",
    "xero-status " + (connected ? "xero-connected" : "xero-disconnected"),
  );
  const connect = button(
    connected ? "Reconnect Xero" : "Connect Xero",
    "btn btn-secondary btn-small",
    () => void connectXero(c, connect),
  );
  xeroCell.append(status, connect);

  const actions = cell("", "col-actions console-company-actions");
  if (c.details) actions.append(textElement("span", c.details, "console-details"));
  actions.append(
    button("Edit", "btn btn-secondary btn-small", () => void editCompany(c)),
    button("Delete", "btn btn-danger btn-small", () => void deleteCompany(c)),
  );

  tr.append(
    cell(c.id, "mono console-id"),
    cell(text(c.name)),
    cell(warehouseNameOf(warehouses, c.warehouse_id), c.warehouse_id ? "" : "muted-cell"),
    taxCell,
    xeroCell,
    actions,
  );
  return tr;
}

function showBindingControls(): void {
  const c = bindingControls(session.boundWarehouseId);
  el("bind-terminal-btn").hidden = !c.showBind;
  el("unbind-terminal-btn").hidden = !c.showUnbind;
  el<HTMLSelectElement>("terminal-warehouse-select").disabled = c.listDisabled;
}

async function fillApiKeys(): Promise<void> {
  const rows = await settingsNamed(["openai_api_key", "gemini_api_key"]);
  const stored = storedApiKeys(rows);
  const fields: Record<ApiKeyName, string> = { openai_api_key: "openai-api-key", gemini_api_key: "gemini-api-key" };
  for (const key of Object.keys(fields) as ApiKeyName[]) {
    if (stored[key] === undefined) continue;
    let value: string;
    try {
      value = (await revealSetting(key, stored[key])) ?? "";
    } catch (e) {
      // The field stays empty so the key can be entered and saved again.
      reportError("Failed to read the stored " + key + ":", e);
      continue;
    }
    const input = field(fields[key]);
    input.value = value;
    // Which key is stored, without showing it.
    input.title = maskKey(value);
  }
}

export async function loadConsole(): Promise<void> {
  void loadFailedWrites();
  let { warehouses, companies } = await pullFromCloud();
  try {
    if (warehouses.length === 0) warehouses = await warehousesByName();
    if (companies.length === 0) companies = await companiesByName();

    fillWarehouseLists(warehouses);
    drawWarehouses(warehouses);

    const rows: HTMLTableRowElement[] = [];
    for (const c of companies) rows.push(companyRow(c, warehouses, await xeroConnected(c.id)));
    el("companies-table-body").replaceChildren(...rows);

    showBindingControls();
    await fillApiKeys();
  } catch (e) {
    reportError("Failed to load super admin data:", e);
  }
}

// ------------------------------------------------------- identity and binding

async function saveTerminalName(): Promise<void> {
  const name = field("terminal-name-input").value.trim();
  if (!name) {
    await alertDialog("Please enter a valid name.");
    return;
  }
  try {
    await saveSetting("terminal_name", name);
    session.terminalName = name;
  } catch (e) {
    await alertDialog("Failed to save terminal name: " + errorText(e));
    return;
  }
  await alertDialog("Terminal Name saved successfully!");
}

async function pullUsersOnBind(warehouseId: string): Promise<number> {
  let written = 0;
  let rows: Record<string, unknown>[];
  logLine("Syncing Users for " + warehouseId + "...");
  try {
    rows = await cloudUsersOfWarehouse(warehouseId);
  } catch (e) {
    reportShownError("Failed to fetch users on bind:", e);
    return 0;
  }
  for (const r of rows) {
    try {
      await storeBoundUser(r);
      written++;
    } catch (e) {
      reportError("Failed to insert user on bind:", r.username, e);
    }
  }
  return written;
}

async function pullSettingsOnBind(warehouseId: string): Promise<number> {
  let written = 0;
  let rows: Record<string, unknown>[];
  logLine("Syncing Settings for " + warehouseId + "...");
  try {
    rows = await cloudSettingsLike(settingsLikePattern(warehouseId));
  } catch (e) {
    reportShownError("Failed to fetch settings on bind:", e);
    return 0;
  }
  for (const s of warehouseSettings(rows, warehouseId)) {
    try {
      await saveSettingRow(s.key, s.value);
      written++;
    } catch (e) {
      reportError("Failed to insert setting on bind:", s.key, e);
    }
  }
  return written;
}

async function bindTerminal(btn: HTMLButtonElement): Promise<void> {
  const warehouseId = el<HTMLSelectElement>("terminal-warehouse-select").value;
  if (!warehouseId) {
    await alertDialog("Select a warehouse first.");
    return;
  }
  btn.textContent = "Binding & Syncing...";
  btn.disabled = true;
  try {
    await saveSetting("terminal_warehouse_id", warehouseId);
    session.boundWarehouseId = warehouseId;
  } catch (e) {
    reportError("Failed to bind terminal:", e);
    await alertDialog("Error binding terminal.");
    btn.textContent = "Bind Terminal to Warehouse";
    btn.disabled = false;
    return;
  }
  // Pulled rows replace local ones, so the endpoint must first hold this terminal's own writes.
  const flushed = await outbox.flush(CLOUD_TIMEOUT_MS);
  const users = flushed ? await pullUsersOnBind(warehouseId) : 0;
  const settings = flushed ? await pullSettingsOnBind(warehouseId) : 0;
  await alertDialog(bindDoneMessage(warehouseId, users, settings));
  reloadUi();
}

async function unbindTerminal(): Promise<void> {
  if (!(await confirmDialog(UNBIND_WARNING))) return;
  if (!unbindConfirmed(await promptDialog(UNBIND_PROMPT))) {
    await alertDialog("Unbinding cancelled. Confirmation text did not match.");
    return;
  }
  try {
    await deleteBoundData();
  } catch (e) {
    reportError("Failed to unbind terminal:", e);
    await alertDialog("Error unbinding terminal.");
    return;
  }
  session.boundWarehouseId = null;
  await alertDialog("Terminal successfully unbound and all local data cleared. The app will now reload.");
  reloadUi();
}

// ---------------------------------------------------------------- health list

function healthCells(r: Record<string, unknown>, now: Date): HTMLTableRowElement {
  const row = healthRow(r, now, (d) => d.toLocaleString());
  const tr = document.createElement("tr");
  tr.dataset.terminalId = row.id;
  tr.dataset.online = String(row.online);
  const idCell = cell("", "health-id");
  const dot = document.createElement("span");
  dot.className = "health-dot" + (row.online ? " health-dot-online" : "");
  idCell.append(dot, textElement("span", row.id, "health-name"));
  if (row.queue) idCell.append(textElement("span", row.queue, "health-queue"));
  if (row.endpoint) {
    const via = textElement("span", "via " + row.endpoint, "health-endpoint");
    via.title = String(r.endpoint);
    idCell.append(via);
  }
  tr.append(idCell, cell(row.warehouse), cell(row.version, "mono health-version"), cell(row.lastSeen, "health-seen"));
  return tr;
}

export async function loadHealth(): Promise<void> {
  const body = el("terminal-health-body");
  try {
    const rows = await terminalHealth();
    if (rows.length === 0) {
      body.replaceChildren(emptyRow(4, "No terminals reporting yet."));
      return;
    }
    const now = new Date();
    body.replaceChildren(...rows.map((r) => healthCells(r, now)));
  } catch (e) {
    reportError("Failed to load health:", e);
    body.replaceChildren(emptyRow(4, "Failed to load terminal status."));
  }
}

// -------------------------------------------------------- broadcast and keys

async function broadcastUpdate(): Promise<void> {
  const values = broadcastValues(
    field("ota-version").value,
    field("ota-url").value,
    el<HTMLTextAreaElement>("ota-sig").value,
  );
  try {
    for (const v of values) await saveSetting(v.key, v.value);
  } catch (e) {
    reportError("Failed to save OTA update config:", e);
    await alertDialog("Failed to save OTA update config.");
    return;
  }
  await alertDialog("OTA Update Broadcast saved! It will automatically sync to all terminals.");
}

async function saveApiKey(key: ApiKeyName, inputId: string, done: string, failed: string): Promise<void> {
  const input = field(inputId);
  try {
    await saveSetting(key, (await protectSetting(key, input.value.trim())).trim());
    input.title = maskKey(input.value.trim());
  } catch (e) {
    reportError("Failed to save API key:", e);
    await alertDialog(failed);
    return;
  }
  await alertDialog(done);
}

// ----------------------------------------------------------------- warehouses

async function addWarehouse(): Promise<void> {
  const id = field("new-warehouse-id");
  const name = field("new-warehouse-name");
  const location = field("new-warehouse-location");
  const check = checkWarehouse(id.value.trim(), name.value.trim());
  if (!check.ok) {
    await alertDialog(check.message);
    return;
  }
  try {
    await addWarehouseRow(id.value.trim(), name.value.trim(), location.value.trim());
  } catch (e) {
    reportError("Failed to add warehouse:", e);
    await alertDialog("Error adding warehouse. ID or Name might already exist.");
    return;
  }
  id.value = "";
  name.value = "";
  location.value = "";
  await loadConsole();
  await alertDialog("Warehouse added successfully.");
}

async function editWarehouse(w: Warehouse): Promise<void> {
  const name = await promptDialog("Update Warehouse Name for " + w.id + ":", { defaultValue: text(w.name) });
  if (name === null) return;
  const location = await promptDialog("Update Location for " + w.id + ":", { defaultValue: text(w.location) });
  if (location === null) return;
  try {
    await updateWarehouse(w.id, name.trim(), location.trim());
  } catch (e) {
    reportError("Failed to update warehouse:", e);
    await alertDialog("Failed to update Warehouse.");
    return;
  }
  await loadConsole();
}

async function deleteWarehouse(w: Warehouse): Promise<void> {
  if (w.id === session.boundWarehouseId) {
    await alertDialog("You cannot delete the warehouse currently bound to this terminal. Unbind it first.");
    return;
  }
  if (!(await confirmDialog("Are you sure you want to permanently delete Warehouse: " + text(w.name) + "?"))) return;
  try {
    await deleteWarehouseRow(w.id);
  } catch (e) {
    reportError("Failed to delete warehouse:", e);
    await alertDialog("Failed to delete Warehouse.");
    return;
  }
  await loadConsole();
}

// ------------------------------------------------------------------ companies

async function addCompany(): Promise<void> {
  const id = field("new-company-id");
  const name = field("new-company-name");
  const warehouseId = el<HTMLSelectElement>("new-company-warehouse").value;
  const check = checkCompany(id.value.trim(), name.value.trim(), warehouseId);
  if (!check.ok) {
    await alertDialog(check.message);
    return;
  }
  const tax = el<HTMLSelectElement>("new-company-tax").value || "Inclusive";
  try {
    await addCompanyRow(id.value.trim(), warehouseId, name.value.trim(), tax);
  } catch (e) {
    reportError("Failed to add tenant:", e);
    await alertDialog("Error adding tenant. ID or Name might already exist.");
    return;
  }
  id.value = "";
  name.value = "";
  await loadConsole();
  await alertDialog("Tenant added successfully.");
}

async function toggleTax(c: Company): Promise<void> {
  try {
    await setTaxSetting(c.id, nextTax(c.tax_setting));
  } catch (e) {
    reportError("Failed to update tax setting:", e);
    await alertDialog("Failed to update tax setting: " + errorText(e));
    return;
  }
  await loadConsole();
}

async function editCompany(c: Company): Promise<void> {
  const name = await promptDialog("Update Tenant Name for " + c.id + ":", { defaultValue: text(c.name) });
  if (name === null) return;
  const details = await promptDialog("Update Details for " + c.id + ":", { defaultValue: text(c.details) });
  if (details === null) return;
  try {
    await updateCompany(c.id, name.trim(), details.trim());
  } catch (e) {
    reportError("Failed to update tenant:", e);
    await alertDialog("Failed to update Tenant.");
    return;
  }
  await loadConsole();
}

async function deleteCompany(c: Company): Promise<void> {
  if (!(await confirmDialog("Are you sure you want to permanently delete Tenant: " + text(c.name) + "?"))) return;
  try {
    await deleteCompanyRow(c.id);
  } catch (e) {
    reportError("Failed to delete tenant:", e);
    await alertDialog("Failed to delete Tenant.");
    return;
  }
  await loadConsole();
}

/** Stays "Opening..." after a good start: the success event redraws the table. */
async function connectXero(c: Company, btn: HTMLButtonElement): Promise<void> {
  if (btn.disabled) return;
  const label = btn.textContent ?? "";
  btn.textContent = "Opening...";
  btn.disabled = true;
  try {
    await invoke("start_xero_auth", { companyId: c.id });
  } catch (e) {
    await alertDialog("Failed to start Xero auth: " + errorText(e));
    btn.textContent = label;
    btn.disabled = false;
  }
}

async function onXeroSuccess(): Promise<void> {
  logLine("Xero auth completed successfully via backend callback.");
  await loadConsole();
  await alertDialog("Successfully connected company to Xero!");
}

async function onXeroError(payload: unknown): Promise<void> {
  reportError("Xero auth error:", payload);
  await alertDialog("Xero Authentication Error:\n\n" + errorText(payload));
}

// ------------------------------------------------------------------ full push

async function startFullSync(btn: HTMLButtonElement): Promise<void> {
  if (btn.disabled) return;
  const box = btn.parentElement?.querySelector<HTMLElement>(".sync-progress");
  const line = el("full-sync-progress");
  const bar = el("full-sync-bar");
  btn.disabled = true;
  if (box) {
    box.hidden = false;
    box.dataset.state = "running";
  }
  let lines = 0;
  try {
    await fullCloudPush((text, state) => {
      lines++;
      line.textContent = text;
      if (box) box.dataset.state = state;
      bar.style.width = `${Math.round(pushFraction(lines, state === "done") * 100)}%`;
    });
  } finally {
    btn.disabled = false;
  }
}

// ---------------------------------------------------------------------- wiring

function init(): void {
  el("save-terminal-name-btn").addEventListener("click", () => void saveTerminalName());
  const bind = el<HTMLButtonElement>("bind-terminal-btn");
  bind.addEventListener("click", () => {
    if (!bind.disabled) void bindTerminal(bind);
  });
  el("unbind-terminal-btn").addEventListener("click", () => void unbindTerminal());
  el("refresh-health-btn").addEventListener("click", () => void loadHealth());
  el("ota-broadcast-btn").addEventListener("click", () => void broadcastUpdate());
  el("save-openai-key-btn").addEventListener(
    "click",
    () =>
      void saveApiKey(
        "openai_api_key",
        "openai-api-key",
        "OpenAI API Key saved successfully.",
        "Failed to save API key.",
      ),
  );
  el("save-gemini-key-btn").addEventListener(
    "click",
    () =>
      void saveApiKey(
        "gemini_api_key",
        "gemini-api-key",
        "Gemini API Key saved successfully.",
        "Failed to save Gemini API key.",
      ),
  );
  el("add-warehouse-btn").addEventListener("click", () => void addWarehouse());
  el("add-company-btn").addEventListener("click", () => void addCompany());
  const sync = el<HTMLButtonElement>("full-sync-btn");
  sync.addEventListener("click", () => void startFullSync(sync));

  listen("xero-auth-success", () => void onXeroSuccess());
  listen("xero-auth-error", (payload) => void onXeroError(payload));

  field("terminal-name-input").value = session.terminalName ?? "";
  void loadHealth();
  wireFailedWrites();
}

registerInit(init);
registerLoad("super", "console", loadConsole);
