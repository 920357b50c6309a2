// The one scan-in-progress flag of the UI layer. The inbound desk and the
// scanner station both drive the same scanner hardware through scan_document,
// so a scan started anywhere while another runs is ignored by its caller.

let scanning = false;

export function isScanInProgress(): boolean {
  return scanning;
}

/** Takes the flag; false (and nothing changes) when a scan is already running. */
export function beginScan(): boolean {
  if (scanning) return false;
  scanning = true;
  return true;
}

export function endScan(): void {
  scanning = false;
}
