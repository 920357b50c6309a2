// What the designer reads and writes: the scanner and template lists, a
// sample from the scanner or a file, and saving, loading and deleting
// templates (locally through the write path, plus the direct cloud statements
// after an update or a delete).
import { templateId } from "../data/ids";
import { type ScanAnswer, scanDocument } from "../data/bridge";
import { settingValue } from "../data/repo/settings";
import {
  deleteTemplate as removeTemplate,
  insertTemplate,
  templateById,
  templateNames,
  updateTemplate,
} from "../data/repo/templates";
import { alertDialog, confirmDialog } from "../shell/dialogs";
import { el, text, textElement } from "../shell/dom";
import { errorText } from "../data/errors";
import { documentFromForm, designFromJson } from "./designerdoc.logic";
import * as L from "./designer.logic";
import { documents } from "../documents/steps";
import {
  clearSample,
  designer,
  busyButton,
  ids,
  image,
  renderList,
  repaint,
  sampleJpegUrl,
  setPlaceholder,
  showSample,
  update,
} from "./designer.view";
import { reportError } from "../data/diagnostics";

const input = (id: string) => el<HTMLInputElement>(id);

function option(value: string, label: string): HTMLOptionElement {
  const o = textElement("option", label);
  o.value = value;
  return o;
}

/** Asks for the scanners only while the list holds at most one entry (first visit, failure, none found). */
export async function fillScannerList(): Promise<void> {
  const list = el<HTMLSelectElement>(ids.scanner);
  if (list.options.length > 1) return;
  list.replaceChildren(option("", "Loading Scanners..."));
  try {
    const scanners = await documents.searchScanners();
    list.replaceChildren(option("", "Select a scanner..."), ...scanners.map((s) => option(s.name, s.name)));
  } catch (e) {
    reportError("Failed to load scanners:", e);
    list.replaceChildren(option("", "Failed to load"));
  }
}

/** Every template, whatever its company; the chosen one stays chosen while it exists. */
export async function fillTemplateList(): Promise<void> {
  const list = el<HTMLSelectElement>(ids.list);
  const chosen = list.value;
  try {
    const rows = await templateNames();
    list.replaceChildren(
      option("", "Load an existing template..."),
      ...rows.map((r) => option(String(r.id), String(r.name))),
    );
    if (rows.some((r) => String(r.id) === chosen)) list.value = chosen;
  } catch (e) {
    reportError("Failed to load templates:", e);
  }
}

export async function scanSample(): Promise<void> {
  const deviceId = el<HTMLSelectElement>(ids.scanner).value;
  if (!deviceId) {
    await alertDialog("Please select a scanner in the Scanner tab first.");
    return;
  }
  const done = busyButton(ids.scan);
  setPlaceholder("Scanning sample document...", true);
  try {
    let scan: ScanAnswer;
    try {
      scan = await scanDocument(deviceId);
    } catch (e) {
      await alertDialog("Scan failed: " + errorText(e));
      setPlaceholder("Scan failed.");
      return;
    }
    try {
      if (scan.preview) {
        await showSample(await documents.prepareStoredImage(scan.preview), true);
      }
    } catch (e) {
      await alertDialog("Failed to load preview image: " + errorText(e));
    }
    setPlaceholder("Ready to define fields.");
  } finally {
    done();
  }
}

function dataUrlOf(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error("Failed to read the file"));
    reader.readAsDataURL(file);
  });
}

export async function uploadSample(): Promise<void> {
  const picker = input(ids.file);
  const file = picker.files?.[0];
  if (!file) return;
  const done = busyButton(ids.upload);
  setPlaceholder("Processing uploaded file...", true);
  try {
    const { image } = await documents.prepareFile(file);
    await showSample(await dataUrlOf(image), true);
    setPlaceholder("Ready to define fields.");
  } catch (e) {
    setPlaceholder("Upload failed.");
    await alertDialog("Failed to process uploaded file: " + errorText(e));
  } finally {
    picker.value = ""; // the same file may be chosen again
    done();
  }
}

async function terminalCompany(): Promise<string> {
  const v = await settingValue("terminal_company_id");
  return v === undefined || v === null ? "" : String(v);
}

export async function saveTemplate(): Promise<void> {
  const name = input(ids.name).value.trim();
  if (!name) {
    await alertDialog("Please enter a template name.");
    return;
  }
  if (!designer.hasSample) {
    await alertDialog("Please scan a sample document first.");
    return;
  }
  const done = busyButton(ids.save);
  try {
    const company = await terminalCompany();
    const background = sampleJpegUrl(0.5);
    const img = image();
    const s = designer.canvas;
    const doc = JSON.stringify(
      documentFromForm({
        anchorText: input(ids.anchor).value,
        anchorRect: s.anchorRect,
        aiPrompt: el<HTMLTextAreaElement>(ids.aiRules).value,
        enableAutoPushXero: input(ids.autoPush).checked,
        zones: s.zones,
        width: img.naturalWidth,
        height: img.naturalHeight,
        rotation: s.rotation,
      }),
    );
    const id = designer.editingId;
    if (id) {
      await updateTemplate(id, { name, fieldsJson: doc, background, companyId: company });
      await alertDialog("Template updated successfully!");
    } else {
      const newId = templateId();
      await insertTemplate(newId, { name, fieldsJson: doc, background, companyId: company });
      designer.editingId = newId;
      await alertDialog("Template saved successfully!");
    }
  } catch (e) {
    await alertDialog("Failed to save template: " + errorText(e));
  } finally {
    done();
  }
}

export async function loadTemplate(id: string): Promise<void> {
  if (!id) return;
  let row: Record<string, unknown> | undefined;
  try {
    row = await templateById(id);
    if (!row) throw new Error("Template not found");
  } catch (e) {
    await alertDialog("Failed to load template: " + errorText(e));
    return;
  }
  designer.editingId = id;
  input(ids.name).value = text(row.name);
  // Column mode aimed at a zone of the previous template would point at a stranger.
  const armed = L.disarmColumn(designer.canvas.armed);
  let design;
  try {
    design = designFromJson(String(row.fields_json));
  } catch (e) {
    reportError("Failed to parse fields_json", e);
    // Showing the previous template's zones under this name would let a save write them here.
    design = designFromJson("{}");
  }
  input(ids.anchor).value = design.anchorText;
  el<HTMLTextAreaElement>(ids.aiRules).value = design.aiPrompt;
  input(ids.autoPush).checked = design.enableAutoPushXero;
  const { zones, anchorRect, rotation } = design;
  update({ ...designer.canvas, zones, anchorRect, rotation, armed }, { list: true });
  const background = typeof row.background_image === "string" ? row.background_image : "";
  if (background) {
    try {
      await showSample(background, false);
    } catch (e) {
      reportError("Failed to show the template's sample:", e);
    }
  } else {
    repaint();
  }
  el(ids.remove).hidden = false;
}

export async function deleteTemplate(): Promise<void> {
  const id = el<HTMLSelectElement>(ids.list).value;
  if (!id) return;
  if (!(await confirmDialog("Are you sure you want to delete this template?"))) return;
  try {
    await removeTemplate(id);
  } catch (e) {
    await alertDialog("Failed to delete template: " + errorText(e));
    return;
  }
  await alertDialog("Template deleted successfully!");
  input(ids.name).value = "";
  input(ids.anchor).value = "";
  el<HTMLTextAreaElement>(ids.aiRules).value = "";
  input(ids.autoPush).checked = false;
  designer.editingId = null;
  designer.canvas = L.withoutZones(designer.canvas);
  renderList();
  clearSample("Upload or Scan a sample document to start defining fields.");
  el(ids.remove).hidden = true;
  await fillTemplateList();
}
