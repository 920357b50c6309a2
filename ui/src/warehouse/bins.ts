// "Staging Bin Locations" on System Settings, and the inbound screen's bin
// choice list that allocates a bin to each new order.
import "../admin/admin.css";
import { writeAudit } from "../data/audit";
import { errorKind } from "../data/bridge";
import {
  type Bin,
  addBin as insertBin,
  binExists,
  deleteBin as removeBin,
  listBins,
  updateBin,
} from "../data/repo/locations";
import { alertDialog, confirmDialog, promptDialog } from "../shell/dialogs";
import { reportFailure } from "../shell/errorlog";
import { registerInit, registerLoad } from "../shell/screens";
import { button, cell, el, emptyRow } from "../shell/dom";
import { reportError } from "../data/diagnostics";

const isDuplicate = (e: unknown): boolean => errorKind(e) === "conflict";

function smallButton(label: string, kind: string, onClick: () => void): HTMLButtonElement {
  return button(label, `btn ${kind} btn-small`, onClick);
}

export async function loadBins(): Promise<void> {
  try {
    const bins = await listBins();
    const body = el<HTMLTableSectionElement>("bins-table-body");
    if (bins.length === 0) {
      body.replaceChildren(emptyRow(3, "No staging bins defined."));
      return;
    }
    body.replaceChildren(
      ...bins.map((b) => {
        const tr = document.createElement("tr");
        tr.dataset.binId = b.id;
        const actions = document.createElement("td");
        actions.className = "col-actions";
        actions.append(
          smallButton("Edit", "btn-secondary", () => void editBin(b)),
          smallButton("Delete", "btn-danger", () => void deleteBin(b)),
        );
        tr.append(cell(b.id, "mono bin-id"), cell(b.description ?? ""), actions);
        return tr;
      }),
    );
  } catch (e) {
    reportFailure("Failed to load settings:", e);
  }
}

export async function fillBinChoices(): Promise<void> {
  try {
    const bins = await listBins();
    const list = document.getElementById("staging-bin-select") as HTMLSelectElement | null;
    if (!list) return;
    const first = document.createElement("option");
    first.value = "";
    first.textContent = "Select Staging Bin...";
    first.disabled = true;
    first.selected = true;
    const options = bins.map((b) => {
      const o = document.createElement("option");
      o.value = b.id;
      o.textContent = b.id + " - " + (b.description ?? "");
      return o;
    });
    list.replaceChildren(first, ...options);
    list.selectedIndex = 0;
  } catch (e) {
    reportFailure("Failed to load bin options:", e);
  }
}

async function redraw(): Promise<void> {
  await loadBins();
  await fillBinChoices();
}

async function addBin(): Promise<void> {
  const idField = el<HTMLInputElement>("new-bin-id");
  const descField = el<HTMLInputElement>("new-bin-desc");
  const id = idField.value.trim().toUpperCase();
  const description = descField.value.trim();
  if (!id || !description) {
    await alertDialog("Please provide both a Bin ID and a Description.");
    return;
  }
  try {
    await insertBin(id, description);
    await writeAudit({
      action: "CREATE",
      entityType: "Location",
      entityId: id,
      details: "Created new Staging Bin: " + description,
    });
    idField.value = "";
    descField.value = "";
    await redraw();
  } catch (e) {
    reportError("Failed to add bin:", e);
    await alertDialog(isDuplicate(e) ? "Bin ID " + id + " already exists!" : "Error creating Bin.");
  }
}

async function editBin(bin: Bin): Promise<void> {
  const currentDescription = bin.description ?? "";
  const answerId = await promptDialog("Update Bin ID:", { defaultValue: bin.id });
  if (answerId === null) return;
  const newId = answerId.trim().toUpperCase();
  if (!newId) {
    await alertDialog("Bin ID cannot be empty.");
    return;
  }
  if (newId !== bin.id) {
    try {
      if (await binExists(newId)) {
        await alertDialog("Bin ID " + newId + " already exists! Please choose a unique ID.");
        return;
      }
    } catch (e) {
      reportError("Duplicate check failed:", e);
    }
  }
  const answerDesc = await promptDialog("Update description for " + newId + ":", { defaultValue: currentDescription });
  if (answerDesc === null) return;
  const description = answerDesc.trim();
  if (!description) {
    await alertDialog("Description cannot be empty.");
    return;
  }
  if (newId === bin.id && description === currentDescription) return;
  try {
    await updateBin(bin.id, newId, description);
    await writeAudit({
      action: "UPDATE",
      entityType: "Location",
      entityId: newId,
      details: "Updated Staging Bin. Old ID: " + bin.id + ", New ID: " + newId + ", Desc: " + description,
    });
    await redraw();
  } catch (e) {
    reportError("Failed to update bin:", e);
    await alertDialog(isDuplicate(e) ? "Bin ID " + newId + " already exists!" : "Error updating Bin.");
  }
}

async function deleteBin(bin: Bin): Promise<void> {
  if (!(await confirmDialog("Are you sure you want to delete " + bin.id + "?"))) return;
  try {
    await removeBin(bin.id);
    await writeAudit({ action: "DELETE", entityType: "Location", entityId: bin.id, details: "Deleted Staging Bin" });
    await redraw();
  } catch (e) {
    reportError("Failed to delete bin:", e);
    await alertDialog("Error deleting Bin.");
  }
}

function wire(): void {
  el("add-bin-btn").addEventListener("click", () => void addBin());
}

registerInit(async () => {
  wire();
  await fillBinChoices();
});
registerLoad("settings", "bins", loadBins);
