// The one way a document is read, for the inbound desk, the scan queue and the
// template designer alike: the page is prepared, recognised (in four turns on
// the desk), matched to a template, read through its zones or by the AI model,
// and the model's reply cleaned the caller's way. What touches the canvas, the
// backend or the network is a step passed in (steps.ts holds the real ones), so
// a test replaces any of them and runs the rest unchanged; nothing here
// reaches the bridge itself.
import type { ScannerInfo } from "../data/bridge";
import { extractTemplateFields } from "./extract.logic";
import { jpegNameForPdf } from "./imageprep.logic";
import { type MappedDocument, mapTemplateResult } from "./mapping.logic";
import { matchAutoPushTemplate, matchTemplate, readingOrder } from "./match.logic";
import { type OcrPage, bestOrientation, emptyPage } from "./ocr.logic";
import { type FetchLike, requestFieldDetection, requestInvoiceExtraction } from "./requests";
import { type OcrWord, type TemplateSource, parseTemplateDocument } from "./template.logic";
import {
  type InvoiceReply,
  GeminiInvalidResponseError,
  cleanInboundReply,
  cleanScanQueueReply,
  parseInvoiceReply,
} from "./wire.logic";

/** The steps with effects; each may be replaced on its own. */
export interface DocumentSteps {
  /** Page 1 of a PDF as a JPEG file named like the PDF with ".jpg". */
  pdfToImage(file: Blob): Promise<File>;
  /** The image 1500 px wide; one already that wide comes back as it is. */
  normalizeImageWidth(file: File): Promise<File>;
  /** An image URL redrawn 1500 px wide, as a JPEG data URL. */
  normalizeImageUrlWidth(url: string): Promise<string>;
  /** The image turned clockwise by `angle` degrees. */
  rotateImage(image: Blob, angle: number): Promise<Blob>;
  /** A file the backend can read, as Base64. */
  readBase64(path: string): Promise<string>;
  /** Saves bytes under the backend's temporary folder; the saved file's path. */
  saveTemp(filename: string, bytes: Uint8Array): Promise<string>;
  /** The recognised page of a saved image; null when the answer is not a page. */
  recognise(path: string): Promise<OcrPage | null>;
  /** The installation's AI base addresses. */
  serviceUrls(): Promise<{ geminiUrl: string; openaiUrl: string }>;
  fetch: FetchLike;
  /** The scanners the backend finds. */
  searchScanners(): Promise<ScannerInfo[]>;
}

/** One saved turn of a page and what recognition found on it. */
export interface Attempt {
  path: string;
  page: OcrPage;
}

/** How a caller cleans the invoice model's text before parsing it. */
export type InvoiceCleanup = "inbound" | "scanQueue";

/** A scan queue row of OcrTemplates; only name and fields_json are read. */
export interface TemplateRow {
  name?: unknown;
  fields_json?: unknown;
  [column: string]: unknown;
}

/** How the scan queue reads a page whose words the scan already recognised. */
export interface QueuePageReading {
  /** The first auto-push template the words match, with the words in the reading order it used. */
  matchAutoPushTemplate(words: OcrWord[], templates: TemplateRow[]): { template: TemplateRow; words: OcrWord[] } | null;
  /** The invoice extraction request, reply cleaned the scan queue's way; null without success or candidates. */
  extractInvoice(words: OcrWord[], key: string, rules: string): Promise<InvoiceReply | null>;
  /** The `aiPrompt` of a template's document ("" when none). */
  supplierRules(template: TemplateRow): string;
}

const rowSource = (t: TemplateRow): TemplateSource => ({
  name: String(t.name ?? ""),
  fields_json: String(t.fields_json),
});

export class DocumentPipeline {
  constructor(readonly steps: DocumentSteps) {}

  /** A copy with some steps replaced. */
  with(replaced: Partial<DocumentSteps>): DocumentPipeline {
    return new DocumentPipeline({ ...this.steps, ...replaced });
  }

  // ---- Image preparation ----------------------------------------------------

  /**
   * An uploaded file in the page form: page 1 of a PDF as JPEG, then 1500 px
   * wide, with the name it is saved under (a PDF's with ".jpg").
   */
  async prepareFile(file: File): Promise<{ image: File; name: string }> {
    const pdf = file.type === "application/pdf";
    const image = pdf ? await this.steps.pdfToImage(file) : file;
    return { image: await this.steps.normalizeImageWidth(image), name: pdf ? jpegNameForPdf(file.name) : file.name };
  }

  /** A JPEG the backend wrote (a scan), 1500 px wide, as a data URL. */
  async prepareStoredImage(path: string): Promise<string> {
    const b64 = await this.steps.readBase64(path);
    return this.steps.normalizeImageUrlWidth("data:image/jpeg;base64," + b64);
  }

  saveImage(filename: string, bytes: Uint8Array): Promise<string> {
    return this.steps.saveTemp(filename, bytes);
  }

  // ---- Recognition ----------------------------------------------------------

  /** A saved image recognised; nothing readable counts as an empty page. */
  async recognise(path: string): Promise<OcrPage> {
    return (await this.steps.recognise(path)) ?? emptyPage();
  }

  /** Saves one turn of the page and recognises it. */
  private async attempt(i: number, bytes: Uint8Array): Promise<Attempt> {
    const path = await this.steps.saveTemp(`normalized_scan_${i}.jpg`, bytes);
    return { path, page: await this.recognise(path) };
  }

  /**
   * Recognises the page at 0°, 90°, 180° and 270°. Each turn is handed to the
   * backend as soon as it is made, so turning, saving and recognising overlap;
   * the results (and the first failure) are taken in attempt order, exactly as
   * one attempt after another would give them.
   */
  async recogniseFourWays(first: Uint8Array): Promise<Attempt[]> {
    const running: Array<Promise<Attempt>> = [];
    const start = (i: number, bytes: Uint8Array): void => {
      const a = this.attempt(i, bytes);
      // Awaited below in order; until then a failure must not count as unhandled.
      a.catch(() => undefined);
      running.push(a);
    };
    try {
      let image: Blob = new Blob([first as BlobPart], { type: "image/jpeg" });
      start(0, first);
      for (let i = 1; i < 4; i++) {
        image = await this.steps.rotateImage(image, 90);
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

  /**
   * The best-read turn of a normalised page, with the file it was read from.
   * The unturned page is saved as "normalized_scan.jpg" while the first turn
   * is recognised; `saved` hears its path before recognition ends, and a
   * failure to save it comes first, as it would one step after another. When
   * no turn has a word, the unturned file and an empty page are the answer.
   */
  async readBestTurn(bytes: Uint8Array, saved: (path: string) => void = () => undefined): Promise<Attempt> {
    const recognising = this.recogniseFourWays(bytes);
    recognising.catch(() => undefined);
    const normalized = await this.steps.saveTemp("normalized_scan.jpg", bytes);
    saved(normalized);
    const attempts = await recognising;
    const best = bestOrientation(attempts.map((a) => a.page));
    return best >= 0 ? attempts[best] : { path: normalized, page: emptyPage() };
  }

  // ---- Templates ------------------------------------------------------------

  /** The desk's template: the first whose anchor the page shows (in its anchor region, when it has one). */
  matchTemplate<T extends TemplateSource>(page: OcrPage, templates: readonly T[]): T | null {
    return matchTemplate(page.words, page.width, page.height, templates);
  }

  /** The values a template's zones read off the page, mapped to a document. */
  readTemplate(page: OcrPage, template: TemplateSource): MappedDocument {
    return mapTemplateResult(extractTemplateFields(page.words, template, page.width));
  }

  /** The supplier rules a template passes to the model; empty when it has none or cannot be read. */
  supplierRules(fieldsJson: unknown): string {
    try {
      return parseTemplateDocument(String(fieldsJson)).aiPrompt;
    } catch {
      return "";
    }
  }

  // ---- AI -------------------------------------------------------------------

  /**
   * The invoice extraction request with the words in the order given, the
   * reply cleaned the caller's way and parsed. Failures pass through.
   */
  async extractInvoice(
    words: readonly OcrWord[],
    apiKey: string,
    rules: string,
    cleanup: InvoiceCleanup,
  ): Promise<InvoiceReply> {
    const { geminiUrl } = await this.steps.serviceUrls();
    const text = await requestInvoiceExtraction(this.steps.fetch, {
      baseUrl: geminiUrl,
      apiKey,
      words,
      supplierRules: rules,
    });
    return parseInvoiceReply(cleanup === "inbound" ? cleanInboundReply(text) : cleanScanQueueReply(text));
  }

  /** The field detection model's text for a sample page (JPEG Base64) and its words' texts. */
  async detectFields(jpegBase64: string, apiKey: string, wordTexts: readonly string[]): Promise<string> {
    const baseUrl = (await this.steps.serviceUrls()).openaiUrl;
    return requestFieldDetection(this.steps.fetch, { baseUrl, apiKey, jpegBase64, wordTexts });
  }

  /** The scan queue's reading of a recognised page, for its processor. */
  queueReading(): QueuePageReading {
    return {
      matchAutoPushTemplate: (words, templates) => {
        const sources = templates.map(rowSource);
        const hit = matchAutoPushTemplate(words, sources);
        return hit ? { template: templates[sources.indexOf(hit)], words: readingOrder(words) } : null;
      },
      extractInvoice: async (words, key, rules) => {
        try {
          return await this.extractInvoice(words, key, rules, "scanQueue");
        } catch (e) {
          // A failure status or no candidates ends the page quietly; anything else is logged by the caller.
          if (e instanceof GeminiInvalidResponseError) return null;
          throw e;
        }
      },
      supplierRules: (template) => this.supplierRules(template.fields_json),
    };
  }

  // ---- Scanners -------------------------------------------------------------

  searchScanners(): Promise<ScannerInfo[]> {
    return this.steps.searchScanners();
  }
}
