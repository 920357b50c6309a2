// Client of the shared cloud SQL endpoint and the cloud indicator.
//
// `cloudUrl` may list several endpoints of one shared database. Every request
// (pings, queries, statements, the outbox's `apply`) goes to the one in use;
// one that fails (no connection, the time-out, a 5xx, an answer that is not
// an endpoint's) is left for the next, round the list. A request that is safe
// to send again (a ping, a query, an `apply`, whose writes run once by their
// ids) then goes on to the next endpoints; a statement is not sent twice.
import { shellConfig } from "./bridge";
import { reportError } from "./diagnostics";
import { EndpointChoice } from "./endpoints.logic";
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
  results?: unknown;
}

/** One queued write as the endpoint's `apply` takes it: `sql` in its cloud form, `?` placeholders. */
export interface CloudWrite {
  id: string;
  sql: string;
  params: unknown[];
}

export interface CloudWriteResult {
  id: string;
  status: "applied" | "duplicate" | "error";
  message?: string;
}

/**
 * What an `apply` came to: one result per write, in order; or a refusal of
 * the whole request by its content (too many writes, a body too large), which
 * sending it again unchanged would meet again. Anything that may pass with
 * time (no connection, a time-out, a 5xx, a refused key) is thrown instead.
 */
export type ApplyAnswer = { kind: "results"; results: CloudWriteResult[] } | { kind: "refused"; message: string };

/** The longest an `apply` of one batch may take: up to 500 writes, some carrying a template image. */
export const APPLY_TIMEOUT_MS = 30_000;

const isWriteResult = (r: unknown): r is CloudWriteResult =>
  typeof r === "object" &&
  r !== null &&
  typeof (r as CloudWriteResult).id === "string" &&
  ["applied", "duplicate", "error"].includes((r as CloudWriteResult).status);

/** Sends queued writes; the endpoint runs each at most once, by its id. */
export async function cloudApply(writes: CloudWrite[]): Promise<ApplyAnswer> {
  let reply: CloudReply;
  try {
    reply = await postWithStatus({ action: "apply", writes }, APPLY_TIMEOUT_MS, true);
  } catch (e) {
    reportError("Remote API Error:", e);
    throw e;
  }
  const { httpStatus, answer } = reply;
  if (answer.status === "success" && Array.isArray(answer.results)) {
    const results = answer.results;
    if (results.length !== writes.length || !results.every(isWriteResult))
      throw new Error("The endpoint answered the writes with a list that does not match them");
    return { kind: "results", results };
  }
  const message = answer.message ?? "Cloud request failed";
  if (httpStatus >= 500 || httpStatus === 401 || httpStatus === 403 || httpStatus === 429) throw new Error(message);
  return { kind: "refused", message };
}

const endpoints = new EndpointChoice();

export async function cloudConfigured(): Promise<boolean> {
  const c = await shellConfig();
  return endpoints.use(c.cloudUrl).length > 0 && c.cloudApiKey !== "";
}

/** The endpoint address in use, for the heartbeat; "" when none is configured. */
export async function cloudEndpoint(): Promise<string> {
  endpoints.use((await shellConfig()).cloudUrl);
  return endpoints.current() ?? "";
}

/** An answer with the HTTP status it came with. */
interface CloudReply {
  httpStatus: number;
  answer: CloudAnswer;
}

/**
 * One request to one endpoint: connecting, sending and reading the whole
 * answer together end after `timeoutMs`. A body that is not a JSON object
 * fails the request, whatever the HTTP status.
 */
async function postTo(url: string, key: string, body: Record<string, unknown>, timeoutMs: number): Promise<CloudReply> {
  const { httpStatus, text } = await withTimeout(async (signal) => {
    const res = await fetch(url, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-API-KEY": key },
      body: JSON.stringify({ ...body, api_key: key }),
      signal,
    });
    return { httpStatus: res.status, text: await res.text() };
  }, timeoutMs);
  const answer = JSON.parse(text) as CloudAnswer; // a non-JSON body fails the request
  if (answer === null || typeof answer !== "object") throw new Error("Cloud answer is not a JSON object");
  return { httpStatus, answer };
}

/**
 * A request to the endpoint in use, and when that one fails and `resend`
 * allows, to each other endpoint in turn. The last endpoint's 5xx answer is
 * returned as it came; any other failure is thrown.
 */
async function postWithStatus(
  body: Record<string, unknown>,
  timeoutMs = CLOUD_TIMEOUT_MS,
  resend = false,
): Promise<CloudReply> {
  const c = await shellConfig();
  endpoints.use(c.cloudUrl);
  const order = endpoints.order();
  if (order.length === 0 || !c.cloudApiKey) throw new Error("Cloud endpoint is not configured");
  let failure: { reply: CloudReply } | { error: unknown } = { error: new Error("Cloud request failed") };
  for (const [k, { index, address }] of (resend ? order : order.slice(0, 1)).entries()) {
    try {
      const reply = await postTo(address, c.cloudApiKey, body, timeoutMs);
      if (reply.httpStatus < 500) {
        if (k > 0) endpoints.answered(index);
        return reply;
      }
      failure = { reply };
    } catch (e) {
      failure = { error: e };
    }
    endpoints.failed(index);
  }
  if ("reply" in failure) return failure.reply;
  throw failure.error;
}

async function post(body: Record<string, unknown>, resend: boolean): Promise<CloudAnswer> {
  return (await postWithStatus(body, CLOUD_TIMEOUT_MS, resend)).answer;
}

async function request(action: "query" | "execute", sql: string, params: CloudParams | undefined) {
  try {
    const answer = await post({ action, sql, params: params ?? {} }, action === "query");
    if (answer.status !== "success") throw new Error(answer.message ?? "Cloud request failed");
    return answer;
  } catch (e) {
    reportError("Remote API Error:", e);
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
    const answer = await post({ action: "ping" }, true);
    return answer.status === "success";
  } catch {
    return false;
  }
}

// Reachability is the UI's record of whether the endpoint answered: cloud
// pulls and the schema pass act only while it is "synced". The ping sets it,
// and so does each request of the outbox's sender. The indicator shows it,
// unless writes wait in the outbox or were refused there: "CLOUD SYNCED" is
// shown only while nothing waits and the endpoint last answered.
let reach: CloudState = "offline";
let outboxCounts = { pending: 0, failed: 0 };
const indicatorListeners = new Set<(state: IndicatorState) => void>();

export type IndicatorKind = CloudState | "pending" | "failed";
export interface IndicatorState {
  kind: IndicatorKind;
  label: string;
}

/** The indicator for a reachability and the outbox's counts. Pure. */
export function indicatorFor(reachability: CloudState, pending: number, failed: number): IndicatorState {
  if (failed > 0) return { kind: "failed", label: `SYNC FAILED (${failed})` };
  if (pending > 0) return { kind: "pending", label: `SYNC PENDING (${pending})` };
  return { kind: reachability, label: CLOUD_LABELS[reachability] };
}

export function indicatorState(): IndicatorState {
  return indicatorFor(reach, outboxCounts.pending, outboxCounts.failed);
}

export function cloudState(): CloudState {
  return reach;
}

export function isCloudSynced(): boolean {
  return reach === "synced";
}

function notify(): void {
  const state = indicatorState();
  for (const fn of indicatorListeners) fn(state);
}

export function setCloudState(state: CloudState): void {
  reach = state;
  notify();
}

/** The outbox's counts of waiting and refused writes, for the indicator. */
export function setOutboxCounts(pending: number, failed: number): void {
  if (pending === outboxCounts.pending && failed === outboxCounts.failed) return;
  outboxCounts = { pending, failed };
  notify();
}

/** Calls `fn` with every new indicator state from now on; the returned function unsubscribes. */
export function onCloudState(fn: (state: IndicatorState) => void): () => void {
  indicatorListeners.add(fn);
  return () => indicatorListeners.delete(fn);
}
