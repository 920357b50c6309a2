// Screen modules plug in here, so the shell never imports them by name.
// init runs once, at the first successful login of the page; the loads of a
// screen run every time the screen is opened, in the order LOAD_ORDER names
// them, whatever order the modules were imported in.
import { reportFailure } from "./errorlog";

export type ScreenToken = "inbound" | "outbound" | "scanner" | "templates" | "metrics" | "settings" | "super";

/** The named loads of each screen, in the order they run when it opens. */
export const LOAD_ORDER = {
  inbound: ["scanners"],
  outbound: ["stagedOrders"],
  scanner: ["stationRecipients", "companyLists", "stationQueue"],
  templates: ["scanners", "templateList"],
  metrics: ["metrics"],
  settings: ["bins", "users", "companyLists", "smtp"],
  super: ["console"],
} as const satisfies Record<ScreenToken, readonly string[]>;
export type LoadName<T extends ScreenToken> = (typeof LOAD_ORDER)[T][number];

type Step = () => Promise<void> | void;

const inits: Step[] = [];
const loads = new Map<string, Step>();

export function registerInit(fn: Step): void {
  inits.push(fn);
}

export function registerLoad<T extends ScreenToken>(token: T, name: LoadName<T>, run: Step): void {
  const key = token + "/" + name;
  if (loads.has(key)) throw new Error(`load ${key} registered twice`);
  loads.set(key, run);
}

export async function initScreens(): Promise<void> {
  for (const fn of inits) {
    try {
      await fn();
    } catch (e) {
      reportFailure("Screen initialisation failed:", e);
    }
  }
}

export async function runLoads(token: ScreenToken): Promise<void> {
  for (const name of LOAD_ORDER[token] as readonly string[]) {
    const run = loads.get(token + "/" + name);
    if (!run) continue;
    try {
      await run();
    } catch (e) {
      reportFailure(`Loading ${token} failed:`, e);
    }
  }
}

/**
 * Lists that one screen draws and another redraws after changing what they
 * show (a new order for the pending list, a document read for the company
 * lists). Screens meet here instead of importing each other.
 */
export type SharedList = "pendingOrders" | "companyLists";

const sharedLists = new Map<SharedList, Step>();

export function provideList(name: SharedList, redraw: Step): void {
  if (sharedLists.has(name)) throw new Error(`list ${name} provided twice`);
  sharedLists.set(name, redraw);
}

/** Redraws a shared list; one whose screen is not part of this build is left alone. */
export async function refreshList(name: SharedList): Promise<void> {
  await sharedLists.get(name)?.();
}
