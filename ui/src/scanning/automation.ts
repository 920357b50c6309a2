// How the scan queue reads a page: the auto-push template choice of the
// template module and the invoice extraction request of the AI module, with
// the scan queue's own clean-up of the reply.
import { requestInvoiceExtraction } from "../documents/requests";
import { GeminiInvalidResponseError, cleanScanQueueReply, parseInvoiceReply } from "../documents/wire.logic";
import { shellConfig } from "../data/bridge";
import { matchAutoPushTemplate, readingOrder } from "../documents/match.logic";
import { type TemplateSource, parseTemplateDocument } from "../documents/template.logic";
import type { PageAutomation, TemplateRow } from "./processor";

const source = (t: TemplateRow): TemplateSource => ({ name: String(t.name ?? ""), fields_json: String(t.fields_json) });

export const pageAutomation: PageAutomation = {
  matchAutoPushTemplate(words, templates) {
    const sources = templates.map(source);
    const hit = matchAutoPushTemplate(words, sources);
    return hit ? { template: templates[sources.indexOf(hit)], words: readingOrder(words) } : null;
  },

  async extractInvoice(words, key, rules) {
    const { geminiUrl } = await shellConfig();
    let text: string;
    try {
      text = await requestInvoiceExtraction((url, init) => fetch(url, init), {
        baseUrl: geminiUrl,
        apiKey: key,
        words,
        supplierRules: rules,
      });
    } catch (e) {
      // A failure status or no candidates ends the page quietly; anything else is logged by the caller.
      if (e instanceof GeminiInvalidResponseError) return null;
      throw e;
    }
    return parseInvoiceReply(cleanScanQueueReply(text));
  },

  supplierRules(template) {
    try {
      return parseTemplateDocument(String(template.fields_json)).aiPrompt;
    } catch {
      return "";
    }
  },
};
