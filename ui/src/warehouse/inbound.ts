// Inbound capture (upper half of "Inbound Receiving"): a supplier document,
// uploaded or scanned, is recognised in four orientations, read through a
// template, the AI model or as a word list, and becomes a master purchase
// order allocated to a staging bin, or a Xero draft bill.
import "./inbound.css";
import { GEMINI_KEY_MISSING_ALERT, PAGE_DISCARDED_ALERT, aiFallbackAlert } from "../documents/messages.logic";
import { configuredKey } from "../documents/wire.logic";
import { beginScan, endScan, isScanInProgress } from "../data/scanflag";
import { invoke, scanDocument } from "../data/bridge";
import { storedSecret } from "../data/secrets";
import { createMasterOrder } from "../data/repo/orders";
import { allTemplates } from "../data/repo/templates";
import { auditLogId, orderItemId, referenceNumber } from "../data/ids";
import { searchScanners } from "../documents/scanners";
import { alertDialog } from "../shell/dialogs";
import { cell, el } from "../shell/dom";
import { refreshList, registerInit, registerLoad } from "../shell/screens";
import { actingUserId } from "../data/session";
import { errorText } from "../data/errors";
import type { OcrTemplateRow } from "../documents/template.logic";
import { dataUrlBytes } from "../documents/imageprep.logic";
import { emptyPage } from "../documents/ocr.logic";
import { documents } from "../documents/steps";
import { exposeForTests } from "../testhooks";
import {
  type InboundDocument,
  type OcrPage,
  applyAiReply,
  applyTemplate,
  guessHeaders,
  initialDocument,
  pushPayload,
  resetDocument,
  wordListLines,
} from "./inbound.logic";
import { reportError } from "../data/diagnostics";

const state: { doc: InboundDocument; imagePath: string; ocr: OcrPage; generating: boolean } = {
  doc: initialDocument(new Date()),
  imagePath: "",
  ocr: emptyPage(),
  generating: false,
};

// ---- Panels ---------------------------------------------------------------

/** The line under the spinner naming the step that runs while the user waits. */
function setStep(text: string): void {
  el("inbound-progress-step").textContent = text;
}

function showProgress(): void {
  setStep("");
  el("inbound-upload-zone").hidden = true;
  el("inbound-progress").hidden = false;
  el("inbound-results").hidden = true;
}

function showUploadZone(): void {
  el("inbound-progress").hidden = true;
  el("inbound-upload-zone").hidden = false;
}

function drawHeader(): void {
  const d = state.doc;
  el("inbound-order-no").textContent = d.orderNumber;
  el("inbound-invoice-no").textContent = d.invoiceNumber;
  el("inbound-consultant").textContent = d.consultant;
  el("inbound-customer-ref").textContent = d.customerRef;
  el("inbound-order-details").textContent = d.orderDetails;
}

function drawLines(): void {
  const rows = state.doc.lines.map((line) => {
    const tr = document.createElement("tr");
    tr.append(cell(line.sku, "mono"), cell(line.desc), cell(String(line.qty), "num"));
    return tr;
  });
  el("inbound-lines").replaceChildren(...rows);
}

/** The result on screen; after a failed recognition the header strip keeps what it showed. */
function showResult({ header }: { header: boolean }): void {
  if (header) drawHeader();
  showUploadZone();
  el("inbound-results").hidden = false;
  drawLines();
  void refreshList("companyLists");
}

/** "Template Selected: …" at the top centre: 4 s, then a half-second fade. */
function showNotice(text: string): void {
  const notice = document.createElement("div");
  notice.className = "notice";
  notice.setAttribute("role", "status");
  notice.textContent = text;
  document.body.append(notice);
  window.setTimeout(() => {
    notice.style.opacity = "0";
    window.setTimeout(() => notice.remove(), 500);
  }, 4000);
}

// ---- Reading ---------------------------------------------------------------

async function geminiKey(): Promise<string | null> {
  return configuredKey([{ value: await storedSecret("gemini_api_key") }]);
}

async function pickTemplate(page: OcrPage): Promise<OcrTemplateRow | null> {
  try {
    const templates = await allTemplates();
    const template = documents.matchTemplate(page, templates);
    if (template) showNotice("Template Selected: " + template.name);
    return template;
  } catch (e) {
    reportError("Failed to load OCR templates:", e);
    return null;
  }
}

// ---- The pipeline ---------------------------------------------------------

/** Steps 2 to 10 on an image file the backend can read; every failure ends in its alert. */
async function recognise(path: string): Promise<void> {
  try {
    setStep("Normalising image…");
    const bytes = dataUrlBytes(await documents.prepareStoredImage(path));

    setStep("Recognising text (4 orientations)…");
    const best = await documents.readBestTurn(bytes, (normalized) => {
      state.imagePath = normalized;
    });
    state.ocr = best.page;
    state.imagePath = best.path;
    const words = state.ocr.words;

    setStep("Extracting fields…");
    let doc = resetDocument(new Date());
    state.doc = doc;
    const guesses = guessHeaders(words, doc);
    doc = { ...doc, ...guesses };
    state.doc = doc;

    const template = await pickTemplate(state.ocr);

    if (el<HTMLInputElement>("inbound-ai-toggle").checked) {
      const key = await geminiKey();
      if (!key) {
        await alertDialog(GEMINI_KEY_MISSING_ALERT);
      } else {
        setStep("Extracting fields with AI…");
        const rules = template ? documents.supplierRules(template.fields_json) : "";
        const reply = await documents.extractInvoice(words, key, rules, "inbound").then(
          (r) => ({ ok: true as const, r }),
          (e: unknown) => ({ ok: false as const, e }),
        );
        if (!reply.ok) {
          reportError("AI Extraction failed:", reply.e);
          await alertDialog(aiFallbackAlert(errorText(reply.e)));
        } else if (reply.r.isValidInvoice === false) {
          await alertDialog(PAGE_DISCARDED_ALERT);
          showUploadZone();
          return;
        } else {
          state.doc = applyAiReply(doc, reply.r);
          showResult({ header: true });
          return;
        }
      }
    }

    if (template) {
      const mapped = documents.readTemplate(state.ocr, template);
      state.doc = applyTemplate(doc, template.name, mapped);
    } else {
      state.doc = { ...doc, lines: wordListLines(words, doc.orderNumber, doc.consultant) };
    }
    showResult({ header: true });
  } catch (e) {
    reportError("OCR processing failed:", e);
    await alertDialog("Failed to communicate with local OCR engine:\n" + errorText(e));
    state.doc = { ...state.doc, lines: [] };
    showResult({ header: false });
  }
}

/** Upload or drop: page 1 of a PDF as JPEG, 1500 px wide, saved under the file's (.jpg) name. */
async function takeFile(file: File): Promise<void> {
  showProgress();
  let path: string;
  try {
    setStep("Normalising image…");
    const { image, name } = await documents.prepareFile(file);
    path = await documents.saveImage(name, new Uint8Array(await image.arrayBuffer()));
  } catch (e) {
    reportError("Failed to process uploaded file:", e);
    showUploadZone();
    await alertDialog("Failed to process uploaded file: " + errorText(e));
    return;
  }
  await recognise(path);
}

/** The scanner's answer: scan result JSON (preview first, else the PDF) or a bare path. */
async function scan(): Promise<void> {
  if (isScanInProgress()) return;
  const scanner = el<HTMLSelectElement>("inbound-scanner-select").value;
  if (!scanner) {
    await alertDialog("Please select a scanner from the list.");
    return;
  }
  if (!beginScan()) return;
  const button = el<HTMLButtonElement>("inbound-scan-btn");
  button.disabled = true;
  button.textContent = "📠 Scanning...";
  try {
    const scan = await scanDocument(scanner);
    const path = scan.preview ?? scan.pdf;
    showProgress();
    await recognise(path);
  } catch (e) {
    reportError("Scanning failed:", e);
    await alertDialog("Scanning Failed:\n" + errorText(e));
  } finally {
    endScan();
    button.disabled = false;
    button.textContent = "📠 Scan Document";
  }
}

// ---- Orders and Xero ------------------------------------------------------

async function generateMasterPo(): Promise<void> {
  if (state.generating || state.doc.lines.length === 0) return;
  const binList = el<HTMLSelectElement>("staging-bin-select");
  const bin = binList.value;
  if (!bin) {
    await alertDialog("Please select a Staging Bin from the dropdown before generating the Master PO!");
    return;
  }
  const orderId = el("inbound-order-no").textContent ?? "";
  const supplier = el("inbound-consultant").textContent ?? "";
  const button = el<HTMLButtonElement>("generate-po-btn");
  state.generating = true;
  button.disabled = true;
  try {
    await createMasterOrder(orderId, supplier, state.doc.lines, bin, actingUserId(), {
      reference: referenceNumber(),
      itemId: orderItemId,
      logId: auditLogId(),
    });
  } catch (e) {
    reportError("Failed to generate Master PO:", e);
    await alertDialog("Failed to generate Master PO:\n" + errorText(e));
    return;
  } finally {
    state.generating = false;
    button.disabled = false;
  }
  await alertDialog(`Master PO ${orderId} generated successfully!\nAllocated to: ${bin}`);
  state.doc = { ...state.doc, lines: [] };
  drawLines();
  binList.selectedIndex = 0;
  el("inbound-results").hidden = true;
  await refreshList("pendingOrders");
}

async function pushToXero(): Promise<void> {
  // Before the first document of a run both are empty; every read sets the consultant.
  if (!state.doc.consultant && !state.doc.templateName) {
    await alertDialog("No document scanned to push to Xero!");
    return;
  }
  const shownConsultant = el("inbound-consultant").textContent ?? "";
  const company = el<HTMLSelectElement>("inbound-company-select").value;
  const payload = pushPayload(state.doc, shownConsultant, state.imagePath, company);
  const button = el<HTMLButtonElement>("push-xero-btn");
  button.disabled = true;
  button.textContent = "Pushing to Xero...";
  let answer: { ok: true; text: string } | { ok: false; error: unknown };
  try {
    answer = { ok: true, text: String(await invoke("push_to_xero_draft_bill", { payload })) };
  } catch (e) {
    answer = { ok: false, error: e };
  } finally {
    button.disabled = false;
    button.textContent = "Push to Xero";
  }
  if (answer.ok) {
    await alertDialog(answer.text);
  } else {
    reportError("Failed to push to Xero:", answer.error);
    await alertDialog("Failed to push to Xero: " + errorText(answer.error));
  }
}

// ---- Wiring ---------------------------------------------------------------

function wireUploadZone(): void {
  const zone = el("inbound-upload-zone");
  const input = el<HTMLInputElement>("inbound-file-input");
  zone.addEventListener("click", () => input.click());
  zone.addEventListener("keydown", (e) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      input.click();
    }
  });
  input.addEventListener("change", () => {
    const file = input.files?.[0];
    // The same file chosen again must still count as a change.
    input.value = "";
    if (file) void takeFile(file);
  });
  zone.addEventListener("dragover", (e) => {
    e.preventDefault();
    zone.classList.add("dragging");
  });
  zone.addEventListener("dragleave", () => zone.classList.remove("dragging"));
  zone.addEventListener("drop", (e) => {
    e.preventDefault();
    zone.classList.remove("dragging");
    const file = e.dataTransfer?.files[0];
    if (file) void takeFile(file);
  });
  // A file dropped anywhere else would make the web view open it in place of the terminal.
  window.addEventListener("dragover", (e) => e.preventDefault());
  window.addEventListener("drop", (e) => e.preventDefault());
}

function init(): void {
  wireUploadZone();
  el("inbound-scan-btn").addEventListener("click", () => void scan());
  el("generate-po-btn").addEventListener("click", () => void generateMasterPo());
  el("push-xero-btn").addEventListener("click", () => void pushToXero());
}

registerInit(init);
// The search may take seconds (a network scanner): the screen never waits for it.
registerLoad("inbound", "scanners", () => void searchScanners());

// Journeys read what the screen holds behind its text (the image path sent to Xero).
exposeForTests({ inboundState: () => ({ ...state.doc, imagePath: state.imagePath }) });
