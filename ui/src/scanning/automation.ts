// How the scan queue reads a page: the auto-push template choice and the
// invoice extraction request of the template and AI modules.
import type { InvoiceReply, OcrWord } from "./queue.logic";
import type { PageAutomation, TemplateRow } from "./processor";

function parseDocument(t: TemplateRow): Record<string, unknown> | null {
  try {
    const d: unknown = JSON.parse(String(t.fields_json ?? ""));
    return d !== null && typeof d === "object" ? (d as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

function readingOrder(words: readonly OcrWord[]): OcrWord[] {
  return [...words].sort((a, b) => (Math.abs(a.y - b.y) < 10 ? a.x - b.x : a.y - b.y));
}

export const pageAutomation: PageAutomation = {
  matchAutoPushTemplate(words, templates) {
    const ordered = readingOrder(words);
    const text = ordered
      .map((w) => w.text)
      .join(" ")
      .toLowerCase();
    for (const template of templates) {
      const doc = parseDocument(template);
      if (!doc || doc.enableAutoPushXero !== true) continue;
      const anchor = String(doc.anchorText ?? "")
        .trim()
        .toLowerCase();
      if (anchor && text.includes(anchor)) return { template, words: ordered };
    }
    return null;
  },
  async extractInvoice(): Promise<InvoiceReply | null> {
    throw new Error("The invoice extraction request is not available in this build");
  },
  supplierRules(template) {
    const rules = parseDocument(template)?.aiPrompt;
    return typeof rules === "string" ? rules : "";
  },
};
