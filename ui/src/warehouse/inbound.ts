// Inbound capture (upper half of "Inbound Receiving"): a supplier document,
// uploaded or scanned, is recognised in four orientations, read through a
// template, the AI model or as a word list, and becomes a master purchase
// order allocated to a staging bin, or a Xero draft bill.
import "./inbound.css";
import { GEMINI_KEY_MISSING_ALERT, PAGE_DISCARDED_ALERT, aiFallbackAlert } from "../documents/messages.logic";
import { requestInvoiceExtraction } from "../documents/requests";
import { type InvoiceReply, cleanInboundReply, configuredKey, parseInvoiceReply } from "../documents/wire.logic";
import { beginScan, endScan, isScanInProgress } from "../data/scanflag";
import { invoke, recognisePage, scanDocument, shellConfig } from "../data/bridge";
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
import { normalizeImageUrlWidth, normalizeImageWidth, pdfToImage, rotateImage } from "../documents/imageprep";
import {
  type OcrTemplateRow,
  extractTemplateFields,
  mapTemplateResult,
  matchTemplate,
  parseTemplateDocument,
} from "../documents/extract.logic";
import { jpegNameForPdf } from "../documents/imageprep.logic";
import { bestOrientation, emptyPage } from "../documents/ocr.logic";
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

// ---- Files and the backend ------------------------------------------------

function dataUrlBytes(url: string): Uint8Array {
  const bin = atob(url.slice(url.indexOf(",") + 1));
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

/** The command takes the file as a list of byte values; a plain loop builds it far faster than Array.from here. */
function byteList(bytes: Uint8Array): number[] {
  const out = new Array<number>(bytes.length);
  for (let i = 0; i < bytes.length; i++) out[i] = bytes[i];
  return out;
}

function saveTemp(filename: string, bytes: Uint8Array): Promise<string> {
  return invoke("save_temp_image", { filename, bytes: byteList(bytes) });
}

interface Attempt {
  path: string;
  page: OcrPage;
}

/** Saves one turn of the page and recognises it; what the command answers is parsed, never trusted. */
async function attempt(i: number, bytes: Uint8Array): Promise<Attempt> {
  const path = await saveTemp(`normalized_scan_${i}.jpg`, bytes);
  // Nothing readable counts as an empty page, which could not be counted or read either.
  return { path, page: (await recognisePage(path)) ?? emptyPage() };
}

/**
 * Recognises the page at 0°, 90°, 180° and 270°. Each turn is handed to the
 * backend as soon as the canvas has made it, so turning, saving and
 * recognising overlap; the results (and the first failure) are taken in
 * attempt order, exactly as one attempt after another would give them.
 */
async function recogniseFourWays(first: Uint8Array): Promise<Attempt[]> {
  const running: Array<Promise<Attempt>> = [];
  const start = (i: number, bytes: Uint8Array): void => {
    const a = attempt(i, bytes);
    // Awaited below in order; until then a failure must not count as unhandled.
    a.catch(() => undefined);
    running.push(a);
  };
  try {
    let image: Blob = new Blob([first as BlobPart], { type: "image/jpeg" });
    start(0, first);
    for (let i = 1; i < 4; i++) {
      image = await rotateImage(image, 90);
      start(i, new Uint8Array(await image.arrayBuffer()));
    }
  } catch (e) {
    // An earlier attempt's failure is what the one-by-one order would have met first.
    for (const a of running) await a;
    throw e;
  }
  const out: Attempt[] = [];
  for (const a of running) out.push(await a);
  return out;
}

async function geminiKey(): Promise<string | null> {
  return configuredKey([{ value: await storedSecret("gemini_api_key") }]);
}

/** The supplier rules a matched template passes to the model; empty when it has none. */
function templateRules(template: OcrTemplateRow | null): string {
  if (!template) return "";
  try {
    return parseTemplateDocument(template.fields_json).aiPrompt;
  } catch {
    return "";
  }
}

/** The invoice extraction request with the words in recognition order, its reply cleaned the inbound way. */
async function extractWithAi(words: OcrPage["words"], apiKey: string, rules: string): Promise<InvoiceReply> {
  const { geminiUrl } = await shellConfig();
  const text = await requestInvoiceExtraction((url, init) => fetch(url, init), {
    baseUrl: geminiUrl,
    apiKey,
    words,
    supplierRules: rules,
  });
  return parseInvoiceReply(cleanInboundReply(text));
}

async function pickTemplate(page: OcrPage): Promise<OcrTemplateRow | null> {
  try {
    const templates = await allTemplates();
    const template = matchTemplate(page.words, page.width, page.height, templates);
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
    const b64 = await invoke("read_file_base64", { path });
    const url = await normalizeImageUrlWidth("data:image/jpeg;base64," + b64);
    const bytes = dataUrlBytes(url);

    setStep("Recognising text (4 orientations)…");
    // The first turn is recognised while the normalised page is still being
    // saved; a failure to save it still comes first, as it would one by one.
    const recognising = recogniseFourWays(bytes);
    recognising.catch(() => undefined);
    const normalized = await saveTemp("normalized_scan.jpg", bytes);
    state.imagePath = normalized;
    const attempts = await recognising;
    const best = bestOrientation(attempts.map((a) => a.page));
    state.ocr = best >= 0 ? attempts[best].page : emptyPage();
    state.imagePath = best >= 0 ? attempts[best].path : normalized;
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
        const reply = await extractWithAi(words, key, templateRules(template)).then(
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
      const mapped = mapTemplateResult(extractTemplateFields(words, template, state.ocr.width));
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
    let image: File = file;
    let name = file.name;
    if (file.type === "application/pdf") {
      image = await pdfToImage(file);
      name = jpegNameForPdf(name);
    }
    image = await normalizeImageWidth(image);
    path = await saveTemp(name, new Uint8Array(await image.arrayBuffer()));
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
