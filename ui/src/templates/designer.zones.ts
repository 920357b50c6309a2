// The designer's zone list: one card per zone, in zone order. The cards are
// rebuilt from the state whenever the list changes shape; a card only reports
// what the user did and leaves the state to the screen.
import { button, textElement } from "../shell/dom";
import { type CanvasState, columnTarget } from "./designer.logic";
import { type NameOption, type Zone, columnNameOptions, zoneNameOptions } from "./designerdoc.logic";

export interface ZoneListActions {
  rename(zone: number, name: string): void;
  setType(zone: number, type: Zone["type"]): void;
  remove(zone: number): void;
  renameColumn(zone: number, column: number, name: string): void;
  removeColumn(zone: number, column: number): void;
  setStopKeywords(zone: number, text: string): void;
  armColumn(zone: number): void;
}

function selectOf(options: NameOption[], onChange: (value: string) => void): HTMLSelectElement {
  const select = document.createElement("select");
  for (const o of options) {
    const opt = textElement("option", o.text);
    opt.value = o.value;
    opt.disabled = o.disabled;
    opt.selected = o.selected;
    select.append(opt);
  }
  select.addEventListener("change", () => onChange(select.value));
  return select;
}

function deleteButton(title: string, onClick: () => void): HTMLButtonElement {
  const b = button("🗑️", "btn btn-secondary btn-small tpl-delete", onClick);
  b.title = title;
  return b;
}

function columnRow(zone: Zone, i: number, j: number, act: ZoneListActions): HTMLElement {
  const row = document.createElement("div");
  row.className = "tpl-column";
  const col = zone.columns[j];
  row.append(
    selectOf(columnNameOptions(col.name), (v) => act.renameColumn(i, j, v)),
    deleteButton("Delete column", () => act.removeColumn(i, j)),
  );
  return row;
}

function tableControls(zone: Zone, i: number, armed: boolean, act: ZoneListActions): HTMLElement {
  const box = document.createElement("div");
  box.className = "tpl-table";
  zone.columns.forEach((_, j) => box.append(columnRow(zone, i, j, act)));

  const field = document.createElement("label");
  field.className = "field tpl-stop";
  const caption = textElement("span", "Stop Keywords (comma separated)", "field-label");
  const input = document.createElement("input");
  input.type = "text";
  input.placeholder = "e.g. Total, Subtotal, Terms";
  input.value = zone.stopKeywords ?? "";
  input.addEventListener("input", () => act.setStopKeywords(i, input.value));
  field.append(caption, input);

  const draw = button(
    armed ? "Drawing Column (Drag on Canvas)" : "+ Draw Column",
    armed ? "btn btn-small tpl-draw-column armed" : "btn btn-secondary btn-small tpl-draw-column",
    () => act.armColumn(i),
  );
  box.append(field, draw);
  return box;
}

function zoneCard(zone: Zone, i: number, armed: boolean, act: ZoneListActions): HTMLElement {
  const card = document.createElement("div");
  card.className = armed ? "tpl-zone column-target" : "tpl-zone";

  const head = document.createElement("div");
  head.className = "tpl-zone-head";
  head.append(
    selectOf(zoneNameOptions(zone.name), (v) => act.rename(i, v)),
    deleteButton("Delete field", () => act.remove(i)),
  );

  const type = selectOf(
    [
      { value: "single", text: "Single-Line Text", selected: zone.type === "single", disabled: false },
      { value: "multi", text: "Multi-Line / Table", selected: zone.type === "multi", disabled: false },
    ],
    (v) => act.setType(i, v === "multi" ? "multi" : "single"),
  );
  type.className = "tpl-type";
  card.append(head, type);
  if (zone.type === "multi") card.append(tableControls(zone, i, armed, act));
  return card;
}

export function renderZoneList(list: HTMLElement, s: CanvasState, act: ZoneListActions): void {
  list.replaceChildren();
  if (s.zones.length === 0) {
    list.append(textElement("p", "No fields defined yet.", "tpl-empty"));
    return;
  }
  const target = columnTarget(s);
  s.zones.forEach((z, i) => list.append(zoneCard(z, i, i === target, act)));
}
