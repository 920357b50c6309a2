// Receiving rules without the page: the label text, the money line of an order
// card, when a line is done, and what one barcode scan does to the open order.
import type { OrderItemRow } from "../data/repo/orders";

export type ReceivingLine = Pick<
  OrderItemRow,
  "id" | "sku" | "description" | "quantity_expected" | "quantity_received"
>;

/**
 * The shipping label of a master order in ZPL. The leading line break is part of
 * the format the label printer console has always received; the last line has none.
 */
export function buildZpl(orderId: string, supplierName: string): string {
  return (
    "\n" +
    [
      "^XA",
      "^PW800",
      "^FS",
      "^FT100,100^A0N,50,50^FDLarchet WMS^FS",
      `^FT100,180^A0N,40,40^FDMaster PO: ${orderId}^FS`,
      `^FT100,240^A0N,30,30^FDSupplier: ${supplierName}^FS`,
      `^FT100,320^BY3,2,100^BCN,100,Y,N,N^FD${orderId}^FS`,
      "^XZ",
    ].join("\n")
  );
}

/** "R " and two decimals; a missing value counts as 0. */
export function formatRand(value: unknown): string {
  const n = Number(value ?? 0);
  return "R " + (Number.isFinite(n) ? n : 0).toFixed(2);
}

export function receivedCount(line: Pick<ReceivingLine, "quantity_received">): number {
  return Number(line.quantity_received ?? 0);
}

export function isReceivedInFull(line: Pick<ReceivingLine, "quantity_expected" | "quantity_received">): boolean {
  return receivedCount(line) >= Number(line.quantity_expected);
}

export function hasDiscrepancies(
  lines: ReadonlyArray<Pick<ReceivingLine, "quantity_expected" | "quantity_received">>,
): boolean {
  return lines.some((l) => !isReceivedInFull(l));
}

export type ReceivingScan =
  | { kind: "empty" }
  | { kind: "accepted"; code: string; index: number; received: number }
  | { kind: "full"; code: string; index: number; message: string }
  | { kind: "unknown"; code: string; message: string };

/**
 * One Enter in the barcode field. The scanned text is trimmed; stored SKUs are
 * compared exactly, and the first line with the SKU takes every scan, so a second
 * line with the same SKU never fills. On acceptance the line's count is raised in
 * place; the caller stores it.
 */
export function applyReceivingScan(lines: ReceivingLine[], raw: string): ReceivingScan {
  const code = raw.trim();
  if (!code) return { kind: "empty" };
  const index = lines.findIndex((l) => l.sku === code);
  if (index < 0) return { kind: "unknown", code, message: `Scanned item ${code} is NOT on this PO!` };
  const line = lines[index];
  if (isReceivedInFull(line)) {
    return { kind: "full", code, index, message: `Item ${code} is already fully received!` };
  }
  line.quantity_received = receivedCount(line) + 1;
  return { kind: "accepted", code, index, received: line.quantity_received };
}

export const FINALISE_TEXTS = {
  discrepancies: {
    confirm: "Some items are missing! This will automatically generate Backorders. Proceed?",
    audit: "Finalized with Discrepancies - Backorders generated",
    done: "PO Finalized. Discrepancy report / Backorders generated!",
  },
  perfect: {
    confirm: "All items verified successfully. Finalize PO and move to Staging?",
    audit: "Finalized perfectly - Sent to Staging",
    done: "PO Finalized and items moved to STAGED.",
  },
} as const;

export function finaliseTexts(lines: ReadonlyArray<Pick<ReceivingLine, "quantity_expected" | "quantity_received">>) {
  return hasDiscrepancies(lines) ? FINALISE_TEXTS.discrepancies : FINALISE_TEXTS.perfect;
}

/** Badge class for an order status word: the same colour for the same word everywhere. */
export function statusBadgeClass(status: unknown): string {
  const s = String(status ?? "").toLowerCase();
  return /^[a-z]+$/.test(s) ? `badge badge-${s}` : "badge";
}
