// "🖨 Print Cover Sheet" on the "Scanner" screen, and the routing of a scanned
// stack by the sheets found in it.
import "./coversheet.css";
import { decodeScanAnswer, invoke } from "../data/bridge";
import { findCoverSheets, saveCoverSheet } from "../data/coverSheets";
import { reportWarning } from "../data/diagnostics";
import { session } from "../data/session";
import { alertDialog, confirmDialog } from "../shell/dialogs";
import { el } from "../shell/dom";
import { failureText } from "./queue.logic";
import { type LeadBatch, type QueuedBatch, batchesOf, sheetCodesOf, sheetIdFrom } from "./coversheet.logic";
import { type Recipient, DEFAULT_SUBJECT, splitRecipients } from "./station.logic";

const newSheetId = (): string => sheetIdFrom(crypto.getRandomValues(new Uint8Array(16)));

async function printCoverSheet(ticked: () => Recipient[]): Promise<void> {
  const recipients = ticked();
  if (recipients.length === 0) {
    await alertDialog("Please select at least one user to send the scan to.");
    return;
  }
  const split = splitRecipients(recipients);
  const subject = el<HTMLInputElement>("station-subject").value.trim() || DEFAULT_SUBJECT;
  const companyList = el<HTMLSelectElement>("station-cover-company");
  const companyId = companyList.value;
  const companyName = companyId ? (companyList.selectedOptions[0]?.textContent ?? companyId) : "";
  const id = newSheetId();
  const printButton = el<HTMLButtonElement>("station-cover-btn");
  printButton.disabled = true;
  try {
    await saveCoverSheet({
      id,
      subject,
      combined: split.combined,
      single: split.single,
      companyIds: split.companyIds,
      companyId,
      createdBy: session.currentUser?.id ?? "",
    });
    await invoke("make_cover_sheet", { id, subject, recipients: recipients.map((r) => r.label), company: companyName });
  } catch (e) {
    await alertDialog("Failed to make the cover sheet: " + failureText(e));
    return;
  } finally {
    printButton.disabled = false;
  }
  if (!(await confirmDialog(`Cover sheet ${id} is open in the viewer.\nSave a copy to your Documents folder?`))) return;
  try {
    await alertDialog("Cover sheet saved to " + (await invoke("save_cover_sheet", { id })));
  } catch (e) {
    await alertDialog("Failed to save the cover sheet: " + failureText(e));
  }
}

/**
 * The queue batches of one scan: the scan as it is when no page carries a
 * code; otherwise one batch per group, known sheets looked up here and at the
 * endpoint. None when the stack was sheets only.
 */
export async function routeScan(scanText: string, lead: LeadBatch): Promise<QueuedBatch[]> {
  const codes = sheetCodesOf(scanText);
  if (!codes.routed) return [{ ...lead, scan: decodeScanAnswer(scanText) }];
  const { found, endpointFailure } = await findCoverSheets(codes.ids);
  if (endpointFailure) reportWarning("[CoverSheets] The endpoint could not be asked about sheets:", endpointFailure);
  const split = await invoke("split_cover_batches", {
    scan: scanText,
    sheets: [...found.keys()],
    lookupFailure: endpointFailure ?? "",
  });
  for (const note of split.notes) reportWarning("[CoverSheets] " + note);
  return batchesOf(split, found, lead);
}

/** Wires the button; `ticked` gives the recipients ticked on the screen. */
export function wireCoverSheet(ticked: () => Recipient[]): void {
  el("station-cover-btn").addEventListener("click", () => void printCoverSheet(ticked));
}
