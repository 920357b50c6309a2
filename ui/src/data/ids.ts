// Identifier forms and the placeholder rewrite used by the mirror. Pure.

const BASE36 = "0123456789abcdefghijklmnopqrstuvwxyz";

function randomBase36(n: number): string {
  let s = "";
  for (let i = 0; i < n; i++) s += BASE36[Math.floor(Math.random() * 36)];
  return s;
}

export const auditLogId = (now = Date.now()): string => "log-" + now;
export const userId = (now = Date.now()): string => "u-" + now;
export const templateId = (): string => crypto.randomUUID();
/** "item-" + up to 9 random base-36 characters. */
export const orderItemId = (): string => "item-" + Math.random().toString(36).substring(2, 11);
export const scanBatchId = (now = Date.now()): string => "sq-" + now + "-" + randomBase36(5);
export const pushedInvoiceId = (now = Date.now()): string => "push-" + now + "-" + randomBase36(4);
export const masterOrderId = (now = Date.now()): string => "PO-" + now;
export const referenceNumber = (): string => "REF-" + Math.floor(Math.random() * 10000);

/** Local statements number placeholders $1, $2…; the endpoint binds `?` by position. */
export function toCloudPlaceholders(sql: string): string {
  return sql.replace(/\$\d+/g, "?");
}
