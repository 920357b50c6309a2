// The "Scanner" screen: pick a scanner and recipients, scan, and queue the
// batch for background delivery; the status card, the batch history and the
// live queue window follow the queue as the processor works through it.
import "./station.css";
import { scanBatchId } from "../data/ids";
import { beginScan, endScan, isScanInProgress } from "../data/scanflag";
import { invoke } from "../data/bridge";
import {
  batches,
  cancelQueuedBatch,
  deleteBatch,
  enqueueBatch,
  requeueBatch,
  waitingCount,
} from "../data/repo/scanQueue";
import { allSettings, saveSetting, settingValue } from "../data/repo/settings";
import { usersWithEmail } from "../data/repo/users";
import { testFailureDetail } from "../data/smtp.logic";
import { alertDialog, confirmDialog } from "../shell/dialogs";
import { button, el } from "../shell/dom";
import { registerInit, registerLoad } from "../shell/screens";
import { failureText } from "./queue.logic";
import { isScanQueueRunning, setQueueViews, triggerScanQueueProcessing } from "./queue";
import { searchScanners } from "../documents/scanners";
import { routeScan, wireCoverSheet } from "./coversheet";
import { ONLY_SHEET_TEXT } from "./coversheet.logic";
import {
  type BatchRow,
  type Recipient,
  type UserRow,
  batchValues,
  cancelQuestion,
  defaultSubject,
  historyRow,
  inQueueText,
  listOf,
  liveQueue,
  pagesText,
  parseDbTime,
  parseRecentSubjects,
  recipientOf,
  smtpComplete,
  smtpFromSettings,
  splitRecipients,
  statusCardTitle,
  subjectOrDefault,
  detailsOf,
  withRecentSubject,
} from "./station.logic";
import { reportError, reportWarning } from "../data/diagnostics";

const state: { recipients: Recipient[]; liveOpen: boolean; statusTimer: number | undefined } = {
  recipients: [],
  liveOpen: false,
  statusTimer: undefined,
};

function node<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  text?: string,
  className?: string,
): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (className) e.className = className;
  return e;
}

// ---------------------------------------------------------------- recipients and subjects

async function loadRecipients(): Promise<void> {
  let users: UserRow[];
  try {
    users = await usersWithEmail<UserRow>();
  } catch (e) {
    reportError("Failed to load email users:", e);
    return;
  }
  state.recipients = users.map(recipientOf);
  const list = el("station-recipients");
  if (state.recipients.length === 0) {
    list.replaceChildren(node("p", "No users with email addresses found.", "hint"));
    return;
  }
  list.replaceChildren(
    ...state.recipients.map((r, i) => {
      const label = node("label", undefined, "check recipient");
      const box = node("input");
      box.type = "checkbox";
      box.dataset.index = String(i);
      box.value = r.email;
      label.append(box, document.createTextNode(" " + r.label));
      return label;
    }),
  );
}

function tickedRecipients(): Recipient[] {
  return Array.from(el("station-recipients").querySelectorAll<HTMLInputElement>("input[type=checkbox]:checked"))
    .map((b) => state.recipients[Number(b.dataset.index)])
    .filter((r): r is Recipient => r !== undefined);
}

async function loadDefaultSubject(): Promise<void> {
  try {
    el<HTMLInputElement>("station-subject").value = defaultSubject(await settingValue("smtp_subject"));
  } catch (e) {
    reportError("Failed to load default subject:", e);
  }
}

async function storedRecentSubjects(): Promise<string[]> {
  return parseRecentSubjects(await settingValue("recent_subjects"));
}

function drawRecentSubjects(subjects: readonly string[]): void {
  const box = el("station-recent-subjects");
  if (subjects.length === 0) {
    box.replaceChildren(node("span", "No recent subjects", "hint"));
    return;
  }
  box.replaceChildren(
    ...subjects.map((s) =>
      button(s, "btn btn-secondary btn-small recent-subject", () => {
        el<HTMLInputElement>("station-subject").value = s;
      }),
    ),
  );
}

async function loadRecentSubjects(): Promise<void> {
  try {
    drawRecentSubjects(await storedRecentSubjects());
  } catch (e) {
    reportError("Failed to load recent subjects:", e);
  }
}

async function rememberSubject(subject: string): Promise<void> {
  try {
    const next = withRecentSubject(await storedRecentSubjects(), subject);
    await saveSetting("recent_subjects", JSON.stringify(next));
    drawRecentSubjects(next);
  } catch (e) {
    reportError("Failed to save recent subject:", e);
  }
}

// ---------------------------------------------------------------- Scan & Send

function showStatus(text: string, pulsing: boolean): void {
  const line = el("station-status");
  el("station-status-text").textContent = text;
  line.classList.toggle("pulsing", pulsing);
  line.hidden = false;
}

function hideStatus(): void {
  el("station-status").hidden = true;
}

async function scanAndSend(): Promise<void> {
  if (!beginScan()) {
    reportWarning("Ignored scan click: already scanning.");
    return;
  }
  const scanButton = el<HTMLButtonElement>("station-scan-btn");
  try {
    const device = el<HTMLSelectElement>("station-scanner-select").value;
    if (!device) {
      await alertDialog("Please select a scanner from the list.");
      return;
    }
    const ticked = tickedRecipients();
    if (ticked.length === 0) {
      await alertDialog("Please select at least one user to send the scan to.");
      return;
    }
    const split = splitRecipients(ticked);
    let smtp;
    try {
      smtp = smtpFromSettings(await allSettings());
    } catch (e) {
      await alertDialog("An error occurred during scan: " + testFailureDetail(e));
      return;
    }
    if (!smtpComplete(smtp)) {
      await alertDialog(
        "SMTP configuration is missing or incomplete. Please go to System Settings and configure SMTP.",
      );
      return;
    }
    const subject = el<HTMLInputElement>("station-subject").value.trim() || smtp.defaultSubject;
    const notes = el<HTMLTextAreaElement>("station-notes").value.trim();

    scanButton.disabled = true;
    showStatus("Scanning and auto-orienting document... Please wait.", true);
    try {
      const batches = await routeScan(await invoke("scan_document", { deviceId: device }), { split, subject, notes });
      if (batches.length === 0) {
        hideStatus();
        await alertDialog(ONLY_SHEET_TEXT);
        return;
      }
      for (const b of batches) {
        await enqueueBatch(batchValues(scanBatchId(), b.scan, b.split, b.subject, b.notes, smtp));
      }
    } catch (e) {
      hideStatus();
      await alertDialog("An error occurred during scan: " + testFailureDetail(e));
      return;
    }
    await rememberSubject(subject);
    el<HTMLTextAreaElement>("station-notes").value = "";
    for (const box of el("station-recipients").querySelectorAll<HTMLInputElement>("input[type=checkbox]")) {
      box.checked = false;
    }
    showStatus("✓ Batch scanned & queued for background processing! Ready for next scan.", false);
    window.clearTimeout(state.statusTimer);
    state.statusTimer = window.setTimeout(() => {
      if (!isScanInProgress()) hideStatus();
    }, 4000);
    void triggerScanQueueProcessing();
  } finally {
    scanButton.disabled = false;
    endScan();
  }
}

// ---------------------------------------------------------------- batch actions

async function retryBatch(b: BatchRow): Promise<boolean> {
  try {
    if (b.status === "PROCESSING") {
      // Only a batch that no running loop is working on: one left behind when the program ended.
      if (isScanQueueRunning()) return false;
      await requeueBatch(b.id, true);
    } else {
      await requeueBatch(b.id, false);
    }
  } catch (e) {
    await alertDialog("Failed to retry batch: " + failureText(e));
    return false;
  }
  return true;
}

async function retryFromHistory(b: BatchRow): Promise<void> {
  const done = await retryBatch(b);
  await loadHistory();
  if (done) void triggerScanQueueProcessing();
}

async function retryFromLiveQueue(b: BatchRow): Promise<void> {
  const done = await retryBatch(b);
  await refreshLiveQueue();
  await loadHistory();
  if (done) void triggerScanQueueProcessing();
}

async function removeFromHistory(b: BatchRow): Promise<void> {
  if (!(await confirmDialog("Remove this batch from history?"))) return;
  try {
    await deleteBatch(b.id);
  } catch (e) {
    await alertDialog("Failed to delete batch: " + failureText(e));
    return;
  }
  await loadHistory();
  await refreshStatusCard();
}

async function cancelWaiting(b: BatchRow): Promise<void> {
  if (!(await confirmDialog(cancelQuestion(b)))) return;
  try {
    // A batch the processor picked up meanwhile is no longer QUEUED and stays.
    await cancelQueuedBatch(b.id);
  } catch (e) {
    await alertDialog("Failed to cancel queued batch: " + failureText(e));
    return;
  }
  await refreshLiveQueue();
  await refreshStatusCard();
  await loadHistory();
}

// ---------------------------------------------------------------- history

const dateTime = (d: Date | null): string => (d ? d.toLocaleString() : "-");
const timeOnly = (d: Date | null): string => (d ? d.toLocaleTimeString() : "-");

function badgeOf(look: { text: string; cls: string; pulsing: boolean }): HTMLElement {
  return node("span", look.text, look.cls + (look.pulsing ? " pulsing" : ""));
}

export async function loadHistory(): Promise<void> {
  let rows: BatchRow[];
  try {
    rows = await batches<BatchRow>(20);
  } catch (e) {
    reportError("Failed to load scan history:", e);
    return;
  }
  const body = el("station-history");
  if (rows.length === 0) {
    const td = node("td", "No scan batches recorded yet.", "empty");
    td.colSpan = 6;
    const tr = node("tr");
    tr.append(td);
    body.replaceChildren(tr);
    return;
  }
  const running = isScanQueueRunning();
  body.replaceChildren(
    ...rows.map((b) => {
      const r = historyRow(b, running);
      const tr = node("tr");
      tr.dataset.batchId = r.id;
      const status = node("td");
      status.append(badgeOf(r.status));
      const details = node("td", r.details.text, "details");
      if (r.details.title) details.title = r.details.title;
      const actions = node("td", undefined, "col-actions");
      if (r.canRetry) actions.append(button("↻ Retry", "btn btn-secondary btn-small", () => void retryFromHistory(b)));
      const remove = button("✕", "btn btn-danger btn-small", () => void removeFromHistory(b));
      remove.title = "Remove entry";
      actions.append(remove);
      tr.append(
        node("td", dateTime(r.time), "time"),
        node("td", r.subject),
        node("td", r.recipients),
        status,
        details,
        actions,
      );
      return tr;
    }),
  );
}

// ---------------------------------------------------------------- status card and live queue

export async function refreshStatusCard(): Promise<void> {
  try {
    const n = await waitingCount();
    const card = el("queue-status-card");
    if (n > 0) {
      el("queue-status-title").textContent = statusCardTitle(n);
      el("queue-status-count").textContent = inQueueText(n);
      card.hidden = false;
    } else {
      card.hidden = true;
      el("queue-status-detail").textContent = "Idle";
    }
  } catch (e) {
    reportWarning("Failed to refresh the queue status card:", e);
  }
  await refreshLiveQueue();
}

function emptyNote(text: string): HTMLElement {
  return node("p", text, "queue-empty");
}

function labelled(label: string, value: string): HTMLElement {
  const d = node("div", undefined, "queue-fact");
  d.append(node("span", label, "queue-fact-label"), node("span", value));
  return d;
}

function processingPanel(b: BatchRow | undefined): HTMLElement[] {
  if (!b) return [emptyNote("No batch is currently being processed. System is idle.")];
  const card = node("div", undefined, "queue-current");
  const head = node("div", undefined, "queue-current-head");
  const title = node("div");
  title.append(node("div", subjectOrDefault(b), "queue-subject"), node("div", b.id, "queue-id mono"));
  head.append(title, node("span", "⚡ In Progress", "badge badge-processing pulsing"));
  const detail = el("queue-status-detail").textContent || "Processing OCR & Sending Email...";
  const facts = node("div", undefined, "queue-facts");
  facts.append(
    labelled("Pages", pagesText(b)),
    labelled("Recipients", `${listOf(b.combined_emails).length + listOf(b.single_page_emails).length} Email(s)`),
    labelled("Started", timeOnly(parseDbTime(b.created_at))),
  );
  card.append(head, node("p", detail, "queue-detail"), facts);
  if (!isScanQueueRunning()) {
    card.append(button("↻ Retry", "btn btn-secondary btn-small", () => void retryFromLiveQueue(b)));
  }
  return [card];
}

function waitingRow(b: BatchRow, position: number): HTMLElement {
  const row = node("div", undefined, "queue-row");
  row.dataset.batchId = b.id;
  const who = node("div", undefined, "queue-col");
  who.append(node("div", subjectOrDefault(b), "queue-subject"), node("div", b.id, "queue-id mono"));
  const combined = listOf(b.combined_emails);
  const single = listOf(b.single_page_emails);
  const to = node("div", undefined, "queue-col");
  to.append(node("div", `${combined.length + single.length} Recipient(s)`));
  if (combined.length) to.append(node("div", "Combined: " + combined.join(", "), "queue-addresses"));
  if (single.length) to.append(node("div", "Single: " + single.join(", "), "queue-addresses"));
  row.append(
    node("span", `#${position}`, "queue-position"),
    who,
    to,
    node("span", timeOnly(parseDbTime(b.created_at)), "queue-time"),
    button("Cancel & Remove", "btn btn-danger btn-small", () => void cancelWaiting(b)),
  );
  return row;
}

function recentRow(b: BatchRow): HTMLElement {
  const row = node("div", undefined, "queue-row queue-recent");
  row.dataset.batchId = b.id;
  const failed = b.status === "FAILED";
  const details = detailsOf(b, 30, "Sent");
  const detail = node("span", details.text, "queue-detail-text");
  if (details.title) detail.title = details.title;
  row.append(
    node("span", timeOnly(parseDbTime(b.completed_at) ?? parseDbTime(b.created_at)), "queue-time"),
    node("span", subjectOrDefault(b), "queue-subject"),
    node("span", failed ? "✕ Failed" : "✓ Done", failed ? "badge badge-failed" : "badge badge-completed"),
    detail,
  );
  if (failed) row.append(button("Retry", "btn btn-secondary btn-small", () => void retryFromLiveQueue(b)));
  return row;
}

export async function refreshLiveQueue(): Promise<void> {
  if (!state.liveOpen) return;
  let rows: BatchRow[];
  try {
    rows = await batches<BatchRow>();
  } catch (e) {
    reportError("Failed to load the live queue:", e);
    return;
  }
  const q = liveQueue(rows);
  const badge = el("live-queue-badge");
  badge.textContent = q.badge;
  badge.className = q.active > 0 ? "badge badge-processing pulsing" : "badge badge-queued";
  el("live-queue-processing").replaceChildren(...processingPanel(q.processing[0]));
  el("live-queue-waiting-count").textContent = `(${q.waiting.length})`;
  el("live-queue-waiting").replaceChildren(
    ...(q.waiting.length
      ? q.waiting.map((b, i) => waitingRow(b, i + 1))
      : [emptyNote("No batches waiting in queue. Scans added will queue and appear here immediately.")]),
  );
  el("live-queue-recent").replaceChildren(
    ...(q.recent.length ? q.recent.map(recentRow) : [emptyNote("No recent completed batches yet.")]),
  );
}

function openLiveQueue(): void {
  const dialog = el<HTMLDialogElement>("live-queue-dialog");
  state.liveOpen = true;
  if (!dialog.open) dialog.showModal();
  void refreshLiveQueue();
}

function closeLiveQueue(): void {
  state.liveOpen = false;
  const dialog = el<HTMLDialogElement>("live-queue-dialog");
  if (dialog.open) dialog.close();
}

// ---------------------------------------------------------------- wiring

function wire(): void {
  el("station-refresh-btn").addEventListener("click", () => void searchScanners());
  el("station-scan-btn").addEventListener("click", () => void scanAndSend());
  wireCoverSheet(tickedRecipients);
  el("history-refresh-btn").addEventListener("click", () => void loadHistory());
  el("live-queue-open-btn").addEventListener("click", openLiveQueue);
  // "👁 View Queue" sits on the card: its click is the card's click.
  el("queue-status-card").addEventListener("click", openLiveQueue);
  el("live-queue-close-x").addEventListener("click", closeLiveQueue);
  el("live-queue-close-btn").addEventListener("click", closeLiveQueue);
  el("live-queue-refresh-btn").addEventListener("click", () => void refreshLiveQueue());
  el("live-queue-dialog").addEventListener("close", () => {
    state.liveOpen = false;
  });
}

// Opening the screen: scanners and recipients, the company lists (their own
// load), then the history, the status card, the default subject and the recent subjects.
async function openDevicesAndRecipients(): Promise<void> {
  void searchScanners();
  await loadRecipients();
}

async function openQueueAndSubjects(): Promise<void> {
  await loadHistory();
  await refreshStatusCard();
  await loadDefaultSubject();
  await loadRecentSubjects();
}

setQueueViews({
  refreshStatusCard,
  refreshHistory: loadHistory,
  refreshLiveQueue,
  setDetail: (text) => {
    const line = document.getElementById("queue-status-detail");
    if (line) line.textContent = text;
  },
});

registerInit(wire);
registerLoad("scanner", "stationRecipients", openDevicesAndRecipients);
registerLoad("scanner", "stationQueue", openQueueAndSubjects);
