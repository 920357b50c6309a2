// Receiving (lower half of "Inbound Receiving"): the pending orders, their
// labels, and physical verification by barcode until the order is staged.
import "./warehouse.css";
import { writeAudit } from "../data/audit";
import { type OrderRow, orderLines, ordersWithStatus, setOrderStatus, setReceived } from "../data/repo/orders";
import { alertDialog, confirmDialog } from "../shell/dialogs";
import { reportFailure } from "../shell/errorlog";
import { provideList, registerInit } from "../shell/screens";
import { playBeep, playErrorBuzz } from "../shell/sounds";
import {
  type ReceivingLine,
  applyReceivingScan,
  buildZpl,
  finaliseTexts,
  formatRand,
  isReceivedInFull,
  receivedCount,
  statusBadgeClass,
} from "./receiving.logic";
import { flash, isShownOnScreen, wireScanField } from "./scanfield";
import { badge, button, cell, el, gridMessage, orderCard as card, text, textElement } from "../shell/dom";
import { logLine, reportError } from "../data/diagnostics";

const state: { order: OrderRow | null; lines: ReceivingLine[]; finalising: boolean } = {
  order: null,
  lines: [],
  finalising: false,
};

/** Rebuilds the pending list; called at first login, on "↻ Refresh", after finalising and after an order is generated. */
export async function loadPendingOrders(): Promise<void> {
  let rows: OrderRow[];
  try {
    rows = await ordersWithStatus("PENDING", "DESC");
  } catch (e) {
    reportFailure("Failed to load pending orders:", e);
    return;
  }
  const grid = el("pending-orders-grid");
  if (rows.length === 0) {
    grid.replaceChildren(gridMessage("No pending Master Orders found."));
    return;
  }
  grid.replaceChildren(...rows.map(orderCard));
}

function orderCard(order: OrderRow): HTMLElement {
  return card({
    orderId: order.id,
    status: badge(text(order.status), statusBadgeClass(order.status)),
    reference: order.reference_number,
    details: [
      textElement("div", text(order.supplier_name), "order-supplier"),
      textElement("div", formatRand(order.total_value_zar), "order-value"),
    ],
    actions: [
      button("⎙ Label", "btn btn-secondary", () => void printLabel(order)),
      button("Verify", "btn btn-primary btn-large", () => void openOrder(order)),
    ],
  });
}

/** No printer is attached: the label goes to the console buffer that the printer bridge reads (and corvane.log). */
async function printLabel(order: OrderRow): Promise<void> {
  const zpl = buildZpl(order.id, text(order.supplier_name));
  logLine("--- SENDING TO ZEBRA PRINTER ---");
  logLine(zpl);
  logLine("--------------------------------");
  await alertDialog(`Zebra Label ZPL generated for ${order.id}.\nSent to console buffer.`);
}

async function openOrder(order: OrderRow): Promise<void> {
  state.order = order;
  // Another order's lines must never take this order's scans, even if the read below fails.
  state.lines = [];
  el("verify-title").textContent = `${order.id} (${text(order.supplier_name)})`;
  const panel = el("verify-panel");
  panel.hidden = false;
  el<HTMLInputElement>("verify-scan-input").focus();
  drawLines();
  panel.scrollIntoView({ block: "nearest" });
  try {
    const lines: ReceivingLine[] = await orderLines(order.id);
    if (state.order !== order) return;
    state.lines = lines;
    drawLines();
  } catch (e) {
    reportFailure("Failed to load order items:", e);
  }
}

function drawLines(): void {
  const body = el("verify-items");
  const rows = state.lines.map((line, index) => {
    const full = isReceivedInFull(line);
    const tr = document.createElement("tr");
    tr.dataset.index = String(index);
    if (full) tr.className = "row-done";
    const status = document.createElement("td");
    status.append(full ? badge("Verified", "badge badge-ready") : badge("Pending", "badge badge-pending"));
    tr.append(
      cell(text(line.sku), "mono"),
      cell(text(line.description)),
      status,
      cell(`${receivedCount(line)} / ${text(line.quantity_expected)}`, "progress"),
    );
    return tr;
  });
  body.replaceChildren(...rows);
}

function lineRow(index: number): Element | null {
  return el("verify-items").querySelector(`tr[data-index="${index}"]`);
}

async function onScan(raw: string): Promise<void> {
  if (!state.order) return;
  const result = applyReceivingScan(state.lines, raw);
  switch (result.kind) {
    case "empty":
      return;
    case "accepted": {
      playBeep();
      const line = state.lines[result.index];
      try {
        await setReceived(line.id, result.received);
      } catch (e) {
        // The screen keeps the raised count; the next accepted scan writes the total again.
        reportError("Failed to save received quantity:", e);
      }
      drawLines();
      flash(lineRow(result.index), true);
      return;
    }
    case "full":
      playErrorBuzz();
      flash(lineRow(result.index), false);
      await alertDialog(result.message);
      return;
    case "unknown":
      playErrorBuzz();
      flash(el("verify-scan-input"), false);
      await alertDialog(result.message);
      return;
  }
}

function closePanel(): void {
  el("verify-panel").hidden = true;
  state.order = null;
  state.lines = [];
  el<HTMLInputElement>("verify-scan-input").value = "";
}

async function finalise(): Promise<void> {
  const order = state.order;
  if (!order || state.finalising) return;
  state.finalising = true;
  const button = el<HTMLButtonElement>("finalize-btn");
  button.disabled = true;
  try {
    const texts = finaliseTexts(state.lines);
    if (!(await confirmDialog(texts.confirm))) return;
    try {
      await setOrderStatus(order.id, "STAGED");
      await writeAudit({ action: "UPDATE", entityType: "MasterOrder", entityId: order.id, details: texts.audit });
    } catch (e) {
      reportError("Error finalizing PO:", e);
      await alertDialog("Error finalizing PO. Check console.");
      return;
    }
    await alertDialog(texts.done);
    if (state.order === order) closePanel();
    await loadPendingOrders();
  } finally {
    state.finalising = false;
    button.disabled = false;
  }
}

function init(): Promise<void> {
  const panel = el("verify-panel");
  el("pending-refresh-btn").addEventListener("click", () => void loadPendingOrders());
  el("verify-close-btn").addEventListener("click", closePanel);
  el("finalize-btn").addEventListener("click", () => void finalise());
  wireScanField(
    el<HTMLInputElement>("verify-scan-input"),
    () => state.order !== null && isShownOnScreen(panel),
    onScan,
  );
  return loadPendingOrders();
}

registerInit(init);
provideList("pendingOrders", loadPendingOrders);
