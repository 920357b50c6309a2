// The console's card of this terminal's writes that the endpoint refused:
// each with its statement, values, the endpoint's message and when, to send
// again ("Retry") or to give up for good ("Discard", confirmed and audited).
import { writeAudit } from "../data/audit";
import { errorText } from "../data/errors";
import type { OutboxRow } from "../data/outbox";
import { session } from "../data/session";
import { outbox } from "../data/store";
import { alertDialog, confirmDialog } from "../shell/dialogs";
import { button, cell, el, emptyRow } from "../shell/dom";
import { discardAudit } from "./console.logic";
import { reportError } from "../data/diagnostics";

const COLUMNS = 5;

function shownTime(utc: string | null): string {
  if (!utc) return "";
  const d = new Date(utc.replace(" ", "T") + "Z");
  return Number.isNaN(d.getTime()) ? utc : d.toLocaleString();
}

function failedRow(w: OutboxRow): HTMLTableRowElement {
  const tr = document.createElement("tr");
  tr.dataset.writeId = w.write_id;
  const actions = cell("", "col-actions");
  actions.append(
    button("Retry", "btn btn-secondary btn-small", () => void retry(w)),
    button("Discard", "btn btn-danger btn-small", () => void discard(w)),
  );
  tr.append(
    cell(w.sql, "mono failed-sql"),
    cell(w.params, "mono failed-values"),
    cell(w.error_message ?? "", "failed-message"),
    cell(shownTime(w.failed_at), "failed-time"),
    actions,
  );
  return tr;
}

export async function loadFailedWrites(): Promise<void> {
  const body = el("failed-writes-body");
  el("failed-writes-terminal").textContent = session.terminalName ?? "this terminal";
  try {
    const rows = await outbox.failedWrites();
    body.replaceChildren(...(rows.length ? rows.map(failedRow) : [emptyRow(COLUMNS, "No failed writes.")]));
  } catch (e) {
    reportError("Failed to load failed writes:", e);
    body.replaceChildren(emptyRow(COLUMNS, "Failed to load failed writes."));
  }
}

async function retry(w: OutboxRow): Promise<void> {
  try {
    await outbox.retry(w.write_id);
  } catch (e) {
    await alertDialog("Failed to retry the write: " + errorText(e));
  }
  await loadFailedWrites();
}

async function discard(w: OutboxRow): Promise<void> {
  if (!(await confirmDialog("Discard this write? It will never reach the cloud.\n\n" + w.sql))) return;
  try {
    if (await outbox.discard(w.write_id)) await writeAudit(discardAudit(w.write_id, w.sql, w.error_message));
  } catch (e) {
    await alertDialog("Failed to discard the write: " + errorText(e));
  }
  await loadFailedWrites();
}

export function wireFailedWrites(): void {
  el("refresh-failed-writes-btn").addEventListener("click", () => void loadFailedWrites());
}
