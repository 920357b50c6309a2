// Functions the end-to-end journeys may call directly (for example to run a
// ping now instead of waiting 60 s). They exist only in a page driven by
// WebDriver, which needs the terminal to be started with --automation.

declare global {
  interface Window {
    __CORVANE_TEST__?: Record<string, unknown>;
  }
}

export function exposeForTests(hooks: Record<string, unknown>): void {
  if (!navigator.webdriver) return;
  window.__CORVANE_TEST__ = Object.assign(window.__CORVANE_TEST__ ?? {}, hooks);
}
