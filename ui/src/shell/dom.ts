// Small DOM helpers shared by the screens. Text always goes in as text.

/** The element with this id; its absence is a fault in the page's markup. */
export function el<T extends HTMLElement>(id: string): T {
  const e = document.getElementById(id);
  if (!e) throw new Error(`missing element #${id}`);
  return e as T;
}

/** A stored value as display text: null and undefined become empty text. */
export function text(v: unknown): string {
  return String(v ?? "");
}

/** A `<button type="button">` with its label and click handler. */
export function button(label: string, className: string, onClick: () => void): HTMLButtonElement {
  const b = document.createElement("button");
  b.type = "button";
  b.className = className;
  b.textContent = label;
  b.addEventListener("click", onClick);
  return b;
}

/** An element of the given tag holding `content` as text. */
export function textElement<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  content: string,
  className?: string,
): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  e.textContent = content;
  if (className) e.className = className;
  return e;
}

/** A table cell holding text. */
export function cell(content: string, className?: string): HTMLTableCellElement {
  return textElement("td", content, className);
}

/** A status badge (its colour comes from the class). */
export function badge(content: string, className: string): HTMLSpanElement {
  return textElement("span", content, className);
}

/** The one row a table shows when it has nothing to list. */
export function emptyRow(columns: number, message: string): HTMLTableRowElement {
  const tr = document.createElement("tr");
  const td = cell(message, "empty");
  td.colSpan = columns;
  tr.append(td);
  return tr;
}

/** The line a card grid shows instead of cards: empty, loading or failed. */
export function gridMessage(message: string): HTMLParagraphElement {
  return textElement("p", message, "grid-empty");
}

export interface OrderCardParts {
  orderId: string;
  /** The badge beside the order id. */
  status: HTMLElement;
  reference: string | null | undefined;
  /** Lines between the reference and the actions. */
  details: readonly HTMLElement[];
  actions: readonly HTMLElement[];
}

/** A master order's card: id and badge, "Ref: …", the screen's own lines, then its buttons. */
export function orderCard(parts: OrderCardParts): HTMLElement {
  const card = document.createElement("article");
  card.className = "order-card";
  card.dataset.orderId = parts.orderId;

  const head = document.createElement("div");
  head.className = "order-card-head";
  head.append(textElement("span", parts.orderId, "order-id mono"), parts.status);

  const actions = document.createElement("div");
  actions.className = "order-actions";
  actions.append(...parts.actions);

  card.append(head, textElement("div", "Ref: " + text(parts.reference), "order-ref"), ...parts.details, actions);
  return card;
}
