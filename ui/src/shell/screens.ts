// Screen modules plug in here, so the shell never imports them by name.
// init runs once, at the first successful login of the page; the loads of a
// screen run, in their `order`, every time the screen is opened.

export type ScreenToken = "inbound" | "outbound" | "scanner" | "templates" | "metrics" | "settings" | "super";

interface Load {
  order: number;
  run: () => Promise<void> | void;
}

const inits: Array<() => Promise<void> | void> = [];
const loads = new Map<ScreenToken, Load[]>();

export function registerInit(fn: () => Promise<void> | void): void {
  inits.push(fn);
}

export function registerLoad(token: ScreenToken, order: number, run: () => Promise<void> | void): void {
  const list = loads.get(token) ?? [];
  list.push({ order, run });
  list.sort((a, b) => a.order - b.order);
  loads.set(token, list);
}

export async function initScreens(): Promise<void> {
  for (const fn of inits) {
    try {
      await fn();
    } catch (e) {
      console.error("Screen initialisation failed:", e);
    }
  }
}

export async function runLoads(token: ScreenToken): Promise<void> {
  for (const l of loads.get(token) ?? []) {
    try {
      await l.run();
    } catch (e) {
      console.error(`Loading ${token} failed:`, e);
    }
  }
}
