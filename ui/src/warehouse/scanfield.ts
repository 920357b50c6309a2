// Keyboard-wedge scan fields of the receiving and dispatch panels: Enter submits
// and empties the field at once, and the field takes the focus back after every
// dialog and every click that does not land on another field.
import { isDialogOpen, onDialogsClosed } from "../shell/dialogs";
import { reportError } from "../data/diagnostics";

export function isShownOnScreen(el: HTMLElement): boolean {
  return el.closest("[hidden]") === null;
}

export function wireScanField(
  input: HTMLInputElement,
  isActive: () => boolean,
  onScan: (text: string) => Promise<void> | void,
): void {
  input.addEventListener("keydown", (e) => {
    if (e.key !== "Enter") return;
    e.preventDefault();
    const text = input.value;
    input.value = "";
    void Promise.resolve(onScan(text)).catch((err: unknown) => reportError("Scan failed:", err));
  });
  onDialogsClosed(() => {
    if (isActive()) input.focus();
  });
  document.addEventListener("click", (e) => {
    if (!isActive() || isDialogOpen()) return;
    const target = e.target;
    if (target instanceof Element && target.closest("input, select, textarea, dialog")) return;
    input.focus();
  });
}

/** A short green (accepted) or red (refused) flash on the row a scan met. */
export function flash(el: Element | null | undefined, ok: boolean): void {
  if (!el) return;
  el.classList.remove("flash-ok", "flash-bad");
  // Reading the layout restarts the animation when the same row flashes twice.
  void (el as HTMLElement).offsetWidth;
  el.classList.add(ok ? "flash-ok" : "flash-bad");
  el.addEventListener("animationend", () => el.classList.remove("flash-ok", "flash-bad"), { once: true });
}
