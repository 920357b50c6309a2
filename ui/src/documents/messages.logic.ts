// What the callers of the AI requests tell the user or the log, word for word.

export const GEMINI_KEY_MISSING_ALERT =
  "AI Smart Extract is enabled, but no Gemini API Key is configured. Please add it in the Super Admin settings.";

export const OPENAI_KEY_MISSING_ALERT = "Please configure your OpenAI API Key in the Super Admin section first.";

export const PAGE_DISCARDED_ALERT =
  "Page Discarded: The AI determined this page does not contain valid invoice data or is just terms & conditions.";

export const SCAN_QUEUE_NOT_INVOICE_LOG = "[ScanQueue] Template matched but AI determined it is not a valid invoice.";

/** The inbound desk's alert when the AI fails and templates take over. */
export function aiFallbackAlert(message: string): string {
  return "AI Extraction failed. Falling back to templates.\nError: " + message;
}

/** The designer's alert when field detection fails at any step. */
export function fieldDetectionFailedAlert(message: string): string {
  return "Failed to auto-detect fields: " + message;
}
