// The scanner search shared by the inbound desk and the scanner station. Each
// screen marks its list with data-scanner-list ("inbound" or "station"); a list
// that is not on the page is simply left out.
import type { ScannerInfo } from "../data/bridge";
import { reportError } from "../data/diagnostics";
import type { DocumentPipeline } from "./pipeline";
import { documents } from "./steps";

function option(text: string, value = "", disabled = false): HTMLOptionElement {
  const o = document.createElement("option");
  o.value = value;
  o.textContent = text;
  o.disabled = disabled;
  return o;
}

const list = (which: "inbound" | "station"): HTMLSelectElement | null =>
  document.querySelector<HTMLSelectElement>(`select[data-scanner-list="${which}"]`);

function entries(scanners: readonly ScannerInfo[]): HTMLOptionElement[] {
  return scanners.map((s) => option(s.name, s.name));
}

/** Runs search_scanners and fills both lists; a failure leaves the inbound list as it was. */
export async function searchScanners(pipeline: DocumentPipeline = documents): Promise<void> {
  const station = list("station");
  if (station) station.replaceChildren(option("Searching for scanners..."));
  let scanners: ScannerInfo[];
  try {
    scanners = await pipeline.searchScanners();
  } catch (e) {
    reportError("Failed to search for scanners:", e);
    if (station) station.replaceChildren(option("Error finding scanners"));
    return;
  }
  const inbound = list("inbound");
  if (scanners.length === 0) {
    station?.replaceChildren(option("Select a Network Scanner..."), option("No scanners found.", "", true));
    inbound?.replaceChildren(option("No scanners found."));
    return;
  }
  station?.replaceChildren(option("Select a Network Scanner..."), ...entries(scanners));
  inbound?.replaceChildren(option("Select a Network Scanner..."), ...entries(scanners));
}
