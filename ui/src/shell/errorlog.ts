// The on-screen error log: uncaught errors and unhandled rejections, from page
// load on, and failures that a screen reports here. Text only; it has no close
// control.
import { invoke } from "../data/bridge";
import { reportError, reportShownError, setDiagnosticsOutputs } from "../data/diagnostics";
import { errorText } from "../data/errors";

export function appendErrorLog(line: string): void {
  const box = document.getElementById("error-log");
  if (!box) return;
  box.append(document.createElement("br"), document.createTextNode(line));
  box.hidden = false;
  box.scrollTop = box.scrollHeight;
}

/**
 * A failure the user should see but that needs no dialog (a list that did not
 * load): logged with its prefix, and shown in the error log.
 */
export function reportFailure(prefix: string, e: unknown): void {
  reportShownError(prefix, e);
}

export function installErrorLog(): void {
  setDiagnosticsOutputs({ file: (line) => invoke("write_diagnostic", { line }), screen: appendErrorLog });
  window.addEventListener("error", (e) => {
    const message = e.error instanceof Error ? e.error.message : e.message;
    reportError("[JS Error]:", message);
    appendErrorLog("[JS Error]: " + message);
  });
  window.addEventListener("unhandledrejection", (e) => {
    const reason: unknown = e.reason;
    const text = reason instanceof Error ? reason.message : typeof reason === "string" ? reason : errorText(reason);
    reportError("Unhandled rejection:", reason);
    appendErrorLog("[Unhandled Exception]: " + text);
  });
}
