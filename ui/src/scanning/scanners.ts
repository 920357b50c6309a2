// The scanner search shared by the scanner station and the inbound desk: one
// `search_scanners` fills both lists. The station's list shows the search
// while it runs and its failure; the inbound list keeps what it had on failure.
import { invoke } from "../data/shell";

interface ScannerInfo {
  id?: string;
  name: string;
}

export const STATION_LIST_ID = "station-scanner-select";
/** The inbound desk marks its list with this attribute. */
const INBOUND_SELECTOR = "select[data-scanner-list='inbound']";

function option(text: string, value = text, disabled = false): HTMLOptionElement {
  const o = document.createElement("option");
  o.value = value;
  o.textContent = text;
  o.disabled = disabled;
  return o;
}

function entries(scanners: readonly ScannerInfo[]): HTMLOptionElement[] {
  return scanners.map((s) => option(String(s.name)));
}

export async function searchScanners(): Promise<void> {
  const station = document.getElementById(STATION_LIST_ID) as HTMLSelectElement | null;
  const inbound = Array.from(document.querySelectorAll<HTMLSelectElement>(INBOUND_SELECTOR));
  station?.replaceChildren(option("Searching for scanners...", ""));
  let scanners: ScannerInfo[];
  try {
    scanners = await invoke<ScannerInfo[]>("search_scanners");
  } catch (e) {
    console.error("Failed to search scanners:", e);
    station?.replaceChildren(option("Error finding scanners", ""));
    return;
  }
  if (scanners.length === 0) {
    station?.replaceChildren(option("Select a Network Scanner...", ""), option("No scanners found.", "", true));
    for (const list of inbound) list.replaceChildren(option("No scanners found.", ""));
    return;
  }
  station?.replaceChildren(option("Select a Network Scanner...", ""), ...entries(scanners));
  for (const list of inbound) list.replaceChildren(option("Select a Network Scanner...", ""), ...entries(scanners));
}
