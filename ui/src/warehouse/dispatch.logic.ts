// Dispatch rules without the page: the staging bin read back from the order's
// generation audit text, which items are shown and loaded, and what one scan does.
import type { OrderItemRow } from "../data/repo/orders";

export const UNASSIGNED = "UNASSIGNED";

/**
 * The bin recorded by order generation: what follows "Staging Bin:" and optional
 * blanks, up to the end of that line. A remainder of blanks only is no bin.
 */
export function parseStagingBin(details: unknown): string {
  if (typeof details !== "string") return UNASSIGNED;
  const m = /Staging Bin:[^\S\r\n]*([^\r\n]+)/.exec(details);
  if (!m || !m[1].trim()) return UNASSIGNED;
  return m[1];
}

export type DispatchItem = Pick<
  OrderItemRow,
  "id" | "sku" | "description" | "quantity_received" | "quantity_dispatched"
> & {
  /** The screen's own count for this visit; never stored. */
  dispatched: number;
};

export function toDispatchItems<T extends Omit<DispatchItem, "dispatched">>(rows: T[]): Array<T & DispatchItem> {
  return rows.map((r) => ({ ...r, dispatched: Number(r.quantity_dispatched ?? 0) }));
}

export function receivedOf(item: Pick<DispatchItem, "quantity_received">): number {
  return Number(item.quantity_received ?? 0);
}

/** Only what was physically received is handed over. */
export function isShown(item: Pick<DispatchItem, "quantity_received">): boolean {
  return receivedOf(item) > 0;
}

export function isLoaded(item: Pick<DispatchItem, "dispatched" | "quantity_received">): boolean {
  return item.dispatched >= receivedOf(item);
}

/** Sign-off asks about a partial dispatch when a shown item is still short. */
export function needsPartialWarning(
  items: ReadonlyArray<Pick<DispatchItem, "dispatched" | "quantity_received">>,
): boolean {
  return items.some((i) => isShown(i) && !isLoaded(i));
}

export type DispatchScan =
  | { kind: "empty" }
  | { kind: "accepted"; code: string; index: number }
  | { kind: "full"; code: string; index: number; message: string }
  | { kind: "unknown"; code: string; message: string };

/**
 * One Enter in the dispatch scan field. The first item with the SKU takes every
 * scan, shown or not; an item with nothing received is therefore "already fully
 * loaded". An accepted scan raises that item's count in place.
 */
export function applyDispatchScan(items: DispatchItem[], raw: string): DispatchScan {
  const code = raw.trim();
  if (!code) return { kind: "empty" };
  const index = items.findIndex((i) => i.sku === code);
  if (index < 0) return { kind: "unknown", code, message: "Scanned item " + code + " is NOT on this PO!" };
  const item = items[index];
  if (item.dispatched < receivedOf(item)) {
    item.dispatched += 1;
    return { kind: "accepted", code, index };
  }
  return { kind: "full", code, index, message: "Item " + code + " is already fully loaded!" };
}

export const SIGN_OFF_PROMPT =
  "Installer Liability Sign-off.\nEnter your Installer PIN to confirm receipt of these goods:";
export const PARTIAL_WARNING =
  "Warning: Not all physically received items have been loaded! Proceed with PARTIAL DISPATCH?";

export const damageConfirmText = (sku: string): string =>
  "Mark 1 unit of " + sku + " as DAMAGED? This will flag it in the system.";
export const damageAuditText = (sku: string): string => "Item marked as DAMAGED during dispatch: " + sku;
export const dispatchAuditText = (pinDigest: string): string => "Order Dispatched. Installer ID/PIN: " + pinDigest;
