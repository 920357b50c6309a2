import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CLOUD_TIMEOUT_MS, CloudTimeoutError, waitAtMost, withTimeout } from "./timeout.logic";

vi.mock("./bridge", () => ({
  shellConfig: async () => ({ cloudUrl: "https://cloud.test/api.php", cloudApiKey: "key-1" }),
}));

/** A fetch that answers only when told to, and rejects like the engine when its signal aborts. */
function controllableFetch() {
  const calls: { signal: AbortSignal; answer: (r: Response) => void }[] = [];
  const fn = vi.fn(
    (_url: string, init: RequestInit) =>
      new Promise<Response>((resolve, reject) => {
        const signal = init.signal as AbortSignal;
        signal.addEventListener("abort", () => reject(new DOMException("The operation was aborted.", "AbortError")));
        calls.push({ signal, answer: resolve });
      }),
  );
  return { fn, calls };
}

/** A response whose headers have arrived but whose body never ends (until its stream is cancelled). */
function stalledBody(): Response {
  const body = new ReadableStream<Uint8Array>({
    start(c) {
      c.enqueue(new TextEncoder().encode('{"status":'));
    },
  });
  return new Response(body, { status: 200, headers: { "Content-Type": "application/json" } });
}

describe("withTimeout", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("passes an answer that comes in time through and leaves no timer behind", async () => {
    const seen: AbortSignal[] = [];
    const r = withTimeout(async (signal) => {
      seen.push(signal);
      return "answer";
    }, 1000);
    await expect(r).resolves.toBe("answer");
    expect(vi.getTimerCount()).toBe(0);
    expect(seen[0].aborted).toBe(false);
  });

  it("passes the request's own failure through unchanged", async () => {
    const boom = new TypeError("Load failed");
    await expect(withTimeout(() => Promise.reject(boom), 1000)).rejects.toBe(boom);
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each([
    ["aborts when asked", true],
    ["ignores its signal", false],
  ])("ends a request that %s at the limit, not before, with the time-out error", async (_, honours) => {
    let signal: AbortSignal | undefined;
    const r = withTimeout(
      (s) =>
        new Promise<string>((_resolve, reject) => {
          signal = s;
          if (honours) s.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
        }),
      5000,
    );
    const outcome = r.then(
      () => "resolved",
      (e: unknown) => e,
    );
    await vi.advanceTimersByTimeAsync(4999);
    expect(signal?.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    const e = await outcome;
    expect(e).toBeInstanceOf(CloudTimeoutError);
    expect((e as Error).message).toBe("The cloud endpoint did not answer within 5 seconds");
    // The connection is given up, not merely stopped waiting for.
    expect(signal?.aborted).toBe(true);
    expect(signal?.reason).toBe(e);
  });
});

describe("waitAtMost", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    ["resolves", () => Promise.resolve(1)],
    ["rejects", () => Promise.reject(new Error("ping failed"))],
  ])("is true at once when the work %s in time", async (_, work) => {
    await expect(waitAtMost(work(), 5000)).resolves.toBe(true);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("gives up after the time without waiting for the work, which goes on", async () => {
    let finish: () => void = () => undefined;
    const work = new Promise<void>((r) => (finish = r));
    const waited = waitAtMost(work, 5000);
    let result: boolean | undefined;
    void waited.then((v) => (result = v));
    await vi.advanceTimersByTimeAsync(4999);
    expect(result).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(result).toBe(false);
    finish();
    await expect(work).resolves.toBeUndefined();
  });

  it("does not wait at all when the time is already spent", async () => {
    const waited = waitAtMost(new Promise(() => undefined), -200);
    await vi.advanceTimersByTimeAsync(0);
    await expect(waited).resolves.toBe(false);
  });
});

describe("requests to the cloud endpoint", () => {
  let fetchMock: ReturnType<typeof controllableFetch>;
  beforeEach(() => {
    vi.useFakeTimers();
    fetchMock = controllableFetch();
    vi.stubGlobal("fetch", fetchMock.fn);
    vi.spyOn(console, "error").mockImplementation(() => undefined);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it("a ping to an endpoint that accepts and never answers fails after the limit", async () => {
    const { pingEndpoint } = await import("./cloud");
    let ok: boolean | undefined;
    void pingEndpoint().then((v) => (ok = v));
    await vi.advanceTimersByTimeAsync(CLOUD_TIMEOUT_MS - 1);
    expect(ok).toBeUndefined();
    expect(fetchMock.calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(ok).toBe(false);
    expect(fetchMock.calls[0].signal.aborted).toBe(true);
  });

  it("a query whose answer starts but never ends fails with the time-out text, counted from the request", async () => {
    const { cloudQuery } = await import("./cloud");
    const q = cloudQuery("SELECT * FROM Users").then(
      () => "answered",
      (e: unknown) => e,
    );
    await vi.advanceTimersByTimeAsync(3000);
    fetchMock.calls[0].answer(stalledBody());
    await vi.advanceTimersByTimeAsync(CLOUD_TIMEOUT_MS - 3000);
    const e = await q;
    expect(e).toBeInstanceOf(CloudTimeoutError);
    expect(console.error).toHaveBeenCalledWith("Remote API Error:", e);
  });

  it("an answer in time is read as before", async () => {
    const { cloudExecute } = await import("./cloud");
    const r = cloudExecute("DELETE FROM Users WHERE id = ?", ["u-1"]);
    await vi.advanceTimersByTimeAsync(CLOUD_TIMEOUT_MS - 100);
    fetchMock.calls[0].answer(new Response('{"status":"success","affected_rows":1}'));
    await expect(r).resolves.toBe(1);
    expect(vi.getTimerCount()).toBe(0);
  });
});
