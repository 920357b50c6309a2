// The on-screen error log: uncaught errors and unhandled rejections, from page
// load on. Text only; it has no close control.

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

function append(line: string): void {
  const box = document.getElementById("error-log");
  if (!box) return;
  box.append(document.createElement("br"), document.createTextNode(line));
  box.hidden = false;
  box.scrollTop = box.scrollHeight;
}

export function installErrorLog(): void {
  window.addEventListener("error", (e) => {
    append("[JS Error]: " + (e.error instanceof Error ? e.error.message : e.message));
  });
  window.addEventListener("unhandledrejection", (e) => {
    const reason: unknown = e.reason;
    const text = reason instanceof Error ? reason.message : typeof reason === "string" ? reason : errorText(reason);
    console.error("Unhandled rejection:", reason);
    append("[Unhandled Exception]: " + text);
  });
}
