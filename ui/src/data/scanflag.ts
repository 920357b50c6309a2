// The one scan-in-progress flag of the page. The inbound desk's scan button and
// the scanner station both take it before a scan and clear it on every way out,
// so only one of them scans at a time.

let scanning = false;

export function isScanInProgress(): boolean {
  return scanning;
}

export function setScanInProgress(on: boolean): void {
  scanning = on;
}
