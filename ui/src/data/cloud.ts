// Client of the shared cloud SQL endpoint and the cloud indicator.
import { shellConfig } from "./bridge";
import { CLOUD_TIMEOUT_MS, withTimeout } from "./timeout.logic";

export type CloudState = "offline" | "synced" | "error";
export const CLOUD_LABELS: Record<CloudState, string> = {
  offline: "Offline",
  synced: "CLOUD SYNCED",
  error: "SYNC ERROR",
};

export type CloudParams = unknown[] | Record<string, unknown>;

interface CloudAnswer {
  status?: string;
  data?: unknown;
  affected_rows?: number;
  message?: string;
}

export async function cloudConfigured(): Promise<boolean> {
  const c = await shellConfig();
  return c.cloudUrl !== "" && c.cloudApiKey !== "";
}

/** One request: connecting, sending and reading the whole answer together end after CLOUD_TIMEOUT_MS. */
async function post(body: Record<string, unknown>): Promise<CloudAnswer> {
  const c = await shellConfig();
  if (!c.cloudUrl || !c.cloudApiKey) throw new Error("Cloud endpoint is not configured");
  const text = await withTimeout(async (signal) => {
    const res = await fetch(c.cloudUrl, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-API-KEY": c.cloudApiKey },
      body: JSON.stringify({ ...body, api_key: c.cloudApiKey }),
      signal,
    });
    return res.text();
  }, CLOUD_TIMEOUT_MS);
  const answer = JSON.parse(text) as CloudAnswer; // a non-JSON body fails the request
  if (answer === null || typeof answer !== "object") throw new Error("Cloud answer is not a JSON object");
  return answer;
}

async function request(action: "query" | "execute", sql: string, params: CloudParams | undefined) {
  try {
    const answer = await post({ action, sql, params: params ?? {} });
    if (answer.status !== "success") throw new Error(answer.message ?? "Cloud request failed");
    return answer;
  } catch (e) {
    console.error("Remote API Error:", e);
    throw e;
  }
}

export async function cloudQuery<T = Record<string, unknown>>(sql: string, params?: CloudParams): Promise<T[]> {
  return ((await request("query", sql, params)).data ?? []) as T[];
}

export async function cloudExecute(sql: string, params?: CloudParams): Promise<number> {
  return (await request("execute", sql, params)).affected_rows ?? 0;
}

/** The raw ping: true when the endpoint answered "success" to our key. Never throws. */
export async function pingEndpoint(): Promise<boolean> {
  try {
    const answer = await post({ action: "ping" });
    return answer.status === "success";
  } catch {
    return false;
  }
}

// The indicator is the UI's record of reachability: mirroring and cloud pulls
// act only while it reads "CLOUD SYNCED". The state lives here; the top bar
// renders it.
let indicator: CloudState = "offline";
const indicatorListeners = new Set<(state: CloudState) => void>();

export function cloudState(): CloudState {
  return indicator;
}

export function isCloudSynced(): boolean {
  return indicator === "synced";
}

export function setCloudState(state: CloudState): void {
  indicator = state;
  for (const fn of indicatorListeners) fn(state);
}

/** Calls `fn` with every new state from now on; the returned function unsubscribes. */
export function onCloudState(fn: (state: CloudState) => void): () => void {
  indicatorListeners.add(fn);
  return () => indicatorListeners.delete(fn);
}
