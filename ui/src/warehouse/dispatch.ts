// "Outbound Dispatch": staged orders are loaded unit by unit, damaged units are
// flagged in the audit trail, and the installer's sign-off dispatches the order.
// Loaded counts live on this screen only; nothing here stores them.
import "./warehouse.css";
import { writeAudit } from "../data/audit";
import { stagingBinEntry } from "../data/audit";
import { type OrderRow, orderLines, ordersWithStatus, setOrderStatus } from "../data/repo/orders";
import { alertDialog, confirmDialog, promptDialog } from "../shell/dialogs";
import { sha256Hex } from "../shell/hash.logic";
import { reportFailure } from "../shell/errorlog";
import { registerInit, registerLoad } from "../shell/screens";
import { playBeep, playErrorBuzz } from "../shell/sounds";
import {
  type DispatchItem,
  PARTIAL_WARNING,
  SIGN_OFF_PROMPT,
  UNASSIGNED,
  applyDispatchScan,
  damageAuditText,
  damageConfirmText,
  dispatchAuditText,
  isLoaded,
  isShown,
  needsPartialWarning,
  parseStagingBin,
  receivedOf,
  toDispatchItems,
} from "./dispatch.logic";
import { flash, isShownOnScreen, wireScanField } from "./scanfield";
import { badge, button, cell, el, gridMessage, orderCard as card, text, textElement } from "../shell/dom";
import { reportError, reportShownError, reportWarning } from "../data/diagnostics";

const state: { order: OrderRow | null; bin: string; items: DispatchItem[]; signing: boolean; listLoad: number } = {
  order: null,
  bin: UNASSIGNED,
  items: [],
  signing: false,
  listLoad: 0,
};

/** The staged list, oldest first; runs when the screen opens, on "↻ Refresh" and after each sign-off. */
export async function loadStagedOrders(): Promise<void> {
  // A newer load (screen reopened, Refresh pressed) owns the grid from here on.
  const load = ++state.listLoad;
  const grid = el("staged-orders-grid");
  grid.replaceChildren(gridMessage("Querying local SQLite database..."));
  let orders: OrderRow[];
  try {
    orders = await ordersWithStatus("STAGED", "ASC");
  } catch (e) {
    reportError("Failed to load staged POs:", e);
    if (load === state.listLoad) grid.replaceChildren(gridMessage("Error loading dispatch queue. Check console."));
    return;
  }
  if (load !== state.listLoad) return;
  if (orders.length === 0) {
    grid.replaceChildren(gridMessage("No Staged Master Orders ready for dispatch."));
    return;
  }
  grid.replaceChildren();
  for (const order of orders) {
    let bin = UNASSIGNED;
    try {
      bin = parseStagingBin(await stagingBinEntry(order.id));
    } catch (e) {
      reportWarning("Could not fetch staging bin logs", e);
    }
    if (load !== state.listLoad) return;
    grid.append(orderCard(order, bin));
  }
}

function orderCard(order: OrderRow, bin: string): HTMLElement {
  const binLine = document.createElement("div");
  binLine.className = "order-bin";
  binLine.append("Bin: ", textElement("span", bin, "bin-text mono"));
  return card({
    orderId: order.id,
    status: badge("READY", "badge badge-ready"),
    reference: order.reference_number,
    details: [binLine],
    actions: [button("Start Dispatch", "btn btn-primary btn-large", () => void startDispatch(order, bin))],
  });
}

async function startDispatch(order: OrderRow, bin: string): Promise<void> {
  state.order = order;
  state.bin = bin;
  state.items = [];
  el("dispatch-title").textContent = order.id + " (" + text(order.supplier_name) + ")";
  el("dispatch-bin").textContent = bin;
  const panel = el("dispatch-panel");
  panel.hidden = false;
  el<HTMLInputElement>("dispatch-scan-input").focus();
  drawItems();
  panel.scrollIntoView({ block: "nearest" });
  try {
    const rows = await orderLines(order.id);
    if (state.order !== order) return;
    state.items = toDispatchItems(rows);
    drawItems();
  } catch (e) {
    reportFailure("Failed to load dispatch items:", e);
  }
}

function drawItems(): void {
  const rows: HTMLTableRowElement[] = [];
  state.items.forEach((item, index) => {
    if (!isShown(item)) return;
    const loaded = isLoaded(item);
    const tr = document.createElement("tr");
    tr.dataset.index = String(index);
    if (loaded) tr.className = "row-done";
    const status = document.createElement("td");
    status.append(loaded ? badge("Loaded", "badge badge-ready") : badge("Pending Scan", "badge badge-staged"));
    const actions = document.createElement("td");
    actions.className = "actions";
    const sku = item.sku;
    actions.append(button("Mark Damaged", "btn btn-danger btn-small", () => void markDamaged(sku)));
    tr.append(
      cell(text(item.sku), "mono"),
      cell(text(item.description)),
      status,
      cell(item.dispatched + " / " + receivedOf(item), "progress"),
      actions,
    );
    rows.push(tr);
  });
  el("dispatch-items").replaceChildren(...rows);
}

function itemRow(index: number): Element | null {
  return el("dispatch-items").querySelector(`tr[data-index="${index}"]`);
}

async function onScan(raw: string): Promise<void> {
  if (!state.order) return;
  const result = applyDispatchScan(state.items, raw);
  switch (result.kind) {
    case "empty":
      return;
    case "accepted":
      playBeep();
      drawItems();
      flash(itemRow(result.index), true);
      return;
    case "full":
      playErrorBuzz();
      flash(itemRow(result.index) ?? el("dispatch-scan-input"), false);
      await alertDialog(result.message);
      return;
    case "unknown":
      playErrorBuzz();
      flash(el("dispatch-scan-input"), false);
      await alertDialog(result.message);
      return;
  }
}

async function markDamaged(sku: string): Promise<void> {
  if (!(await confirmDialog(damageConfirmText(sku)))) return;
  const item = state.items.find((i) => i.sku === sku);
  if (!item) return;
  try {
    await writeAudit({ action: "UPDATE", entityType: "OrderItem", entityId: item.id, details: damageAuditText(sku) });
  } catch (e) {
    reportShownError("Failed to log damage:", e);
    return;
  }
  await alertDialog(sku + " flagged as DAMAGED. Quality control alerted.");
}

function closePanel(): void {
  el("dispatch-panel").hidden = true;
  state.order = null;
  state.items = [];
  el<HTMLInputElement>("dispatch-scan-input").value = "";
}

async function signOff(): Promise<void> {
  const order = state.order;
  if (!order || state.signing) return;
  state.signing = true;
  const button = el<HTMLButtonElement>("sign-off-btn");
  button.disabled = true;
  try {
    if (needsPartialWarning(state.items) && !(await confirmDialog(PARTIAL_WARNING))) return;
    const entry = await promptDialog(SIGN_OFF_PROMPT, { masked: true });
    if (entry === null || entry === "") {
      await alertDialog("Dispatch cancelled: Signature required.");
      return;
    }
    try {
      const digest = await sha256Hex(entry);
      await setOrderStatus(order.id, "DISPATCHED");
      await writeAudit({
        action: "UPDATE",
        entityType: "MasterOrder",
        entityId: order.id,
        details: dispatchAuditText(digest),
      });
    } catch (e) {
      reportError("Failed to dispatch PO:", e);
      await alertDialog("Error dispatching PO. Check console.");
      return;
    }
    await alertDialog("PO " + order.id + " successfully DISPATCHED! Installer signed off.");
    if (state.order === order) closePanel();
    await loadStagedOrders();
  } finally {
    state.signing = false;
    button.disabled = false;
  }
}

function init(): void {
  const panel = el("dispatch-panel");
  el("staged-refresh-btn").addEventListener("click", () => void loadStagedOrders());
  el("dispatch-close-btn").addEventListener("click", closePanel);
  el("sign-off-btn").addEventListener("click", () => void signOff());
  wireScanField(
    el<HTMLInputElement>("dispatch-scan-input"),
    () => state.order !== null && isShownOnScreen(panel),
    onScan,
  );
}

registerInit(init);
registerLoad("outbound", "stagedOrders", loadStagedOrders);
