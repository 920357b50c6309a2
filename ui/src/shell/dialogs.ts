// In-page modal dialogs standing in for alert / confirm / prompt: one look for
// every message, awaitable, readable by tests like any other text.
import { el } from "./dom";

interface DialogRequest {
  message: string;
  kind: "alert" | "confirm" | "prompt";
  masked?: boolean;
  defaultValue?: string;
  resolve: (value: string | null) => void;
}

const queue: DialogRequest[] = [];
let showing = false;
const closeListeners = new Set<() => void>();

function showNext(): void {
  const req = queue.shift();
  if (!req) {
    showing = false;
    for (const fn of closeListeners) fn();
    return;
  }
  showing = true;
  const dialog = el<HTMLDialogElement>("app-dialog");
  const message = el<HTMLParagraphElement>("app-dialog-message");
  const input = el<HTMLInputElement>("app-dialog-input");
  const ok = el<HTMLButtonElement>("app-dialog-ok");
  const cancel = el<HTMLButtonElement>("app-dialog-cancel");

  message.textContent = req.message;
  dialog.dataset.kind = req.kind;
  input.hidden = req.kind !== "prompt";
  input.type = req.masked ? "password" : "text";
  input.value = req.defaultValue ?? "";
  cancel.hidden = req.kind === "alert";

  const finish = (value: string | null): void => {
    ok.removeEventListener("click", onOk);
    cancel.removeEventListener("click", onCancel);
    dialog.removeEventListener("cancel", onEscape);
    dialog.removeEventListener("keydown", onKey);
    dialog.close();
    req.resolve(value);
    queueMicrotask(showNext);
  };
  const onOk = (e: Event): void => {
    e.preventDefault();
    finish(req.kind === "prompt" ? input.value : "ok");
  };
  const onCancel = (e: Event): void => {
    e.preventDefault();
    finish(null);
  };
  const onEscape = (e: Event): void => {
    e.preventDefault();
    finish(req.kind === "alert" ? "ok" : null);
  };
  const onKey = (e: KeyboardEvent): void => {
    if (e.key === "Enter") onOk(e);
  };
  ok.addEventListener("click", onOk);
  cancel.addEventListener("click", onCancel);
  dialog.addEventListener("cancel", onEscape);
  dialog.addEventListener("keydown", onKey);
  dialog.showModal();
  (req.kind === "prompt" ? input : ok).focus();
}

function enqueue(req: Omit<DialogRequest, "resolve">): Promise<string | null> {
  return new Promise((resolve) => {
    queue.push({ ...req, resolve });
    if (!showing) showNext();
  });
}

export async function alertDialog(message: string): Promise<void> {
  await enqueue({ message: String(message), kind: "alert" });
}

export async function confirmDialog(message: string): Promise<boolean> {
  return (await enqueue({ message: String(message), kind: "confirm" })) !== null;
}

export function promptDialog(message: string, options: { masked?: boolean; defaultValue?: string } = {}) {
  return enqueue({ message: String(message), kind: "prompt", ...options });
}

export function isDialogOpen(): boolean {
  return showing;
}

/** Called whenever the last queued dialog has closed (scan fields take the focus back). */
export function onDialogsClosed(fn: () => void): () => void {
  closeListeners.add(fn);
  return () => closeListeners.delete(fn);
}
