import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { EndpointChoice, endpointList } from "./endpoints.logic";
import { CLOUD_TIMEOUT_MS } from "./timeout.logic";

const A = "https://cloud-a.test/api.php";
const B = "https://cloud-b.test:8443/api.php";

vi.mock("./bridge", () => ({
  shellConfig: async () => ({ cloudUrl: `${A}, ${B}`, cloudApiKey: "key-1" }),
}));

describe("endpointList", () => {
  it.each([
    ["", []],
    [" , ", []],
    [A, [A]],
    [`${A},${B}`, [A, B]],
    [`  ${A} \n ${B} `, [A, B]],
    [`${A}, ${B}, ${A}`, [A, B]],
  ])("%o -> %o", (configured, list) => expect(endpointList(configured)).toEqual(list));
});

describe("EndpointChoice", () => {
  it("stays with an endpoint until it fails, then goes round the list", () => {
    const c = new EndpointChoice();
    c.use("a b c");
    expect(c.order().map((o) => o.address)).toEqual(["a", "b", "c"]);
    c.failed(0);
    expect(c.current()).toBe("b");
    expect(c.order().map((o) => o.address)).toEqual(["b", "c", "a"]);
    c.failed(1);
    c.failed(2);
    expect(c.current()).toBe("a");
  });

  it("leaves a failed endpoint once however many requests failed there", () => {
    const c = new EndpointChoice();
    c.use("a b c");
    c.failed(0);
    c.failed(0);
    expect(c.current()).toBe("b");
  });

  it("takes the endpoint that answered a request sent on, and starts again when the list changes", () => {
    const c = new EndpointChoice();
    c.use("a b c");
    c.answered(2);
    expect(c.current()).toBe("c");
    expect(c.use("a b c")).toEqual(["a", "b", "c"]);
    expect(c.current()).toBe("c");
    c.use("x y");
    expect(c.current()).toBe("x");
    c.use("");
    expect(c.current()).toBeNull();
    expect(c.order()).toEqual([]);
  });
});

type Answer = Response | Error | "silent";

describe("requests with two endpoint addresses", () => {
  let script: Record<string, Answer[]>;
  let sent: { url: string; action: string }[];

  beforeEach(() => {
    vi.resetModules();
    vi.useFakeTimers();
    script = { [A]: [], [B]: [] };
    sent = [];
    vi.stubGlobal(
      "fetch",
      vi.fn((url: string, init: RequestInit) => {
        sent.push({ url, action: (JSON.parse(String(init.body)) as { action: string }).action });
        const next = script[url].shift() ?? new Error(`nothing scripted for ${url}`);
        if (next === "silent") {
          return new Promise<Response>((_, reject) =>
            init.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))),
          );
        }
        return next instanceof Error ? Promise.reject(next) : Promise.resolve(next);
      }),
    );
    vi.spyOn(console, "error").mockImplementation(() => undefined);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  const ok = (body: object = { status: "success" }) => new Response(JSON.stringify(body), { status: 200 });
  const unhealthy = () => new Response('{"status":"error","message":"unhealthy"}', { status: 503 });
  const refused = () => new TypeError("Load failed");

  it("moves on from an endpoint that cannot be reached and stays with the next", async () => {
    const { pingEndpoint, cloudQuery, cloudEndpoint } = await import("./cloud");
    script[A].push(refused());
    script[B].push(ok(), ok({ status: "success", data: [{ n: 1 }] }));
    await expect(pingEndpoint()).resolves.toBe(true);
    await expect(cloudQuery("SELECT 1 AS n")).resolves.toEqual([{ n: 1 }]);
    expect(sent.map((s) => s.url)).toEqual([A, B, B]);
    await expect(cloudEndpoint()).resolves.toBe(B);
  });

  it("leaves an endpoint that answers 503, and round the list back to the first", async () => {
    const { pingEndpoint } = await import("./cloud");
    script[A].push(unhealthy(), ok());
    script[B].push(ok(), unhealthy());
    expect(await pingEndpoint()).toBe(true);
    expect(await pingEndpoint()).toBe(true);
    expect(sent.map((s) => s.url)).toEqual([A, B, B, A]);
  });

  it("moves on from an endpoint that does not answer within the time-out", async () => {
    const { cloudQuery } = await import("./cloud");
    script[A].push("silent");
    script[B].push(ok({ status: "success", data: [] }));
    const q = cloudQuery("SELECT 1");
    await vi.advanceTimersByTimeAsync(CLOUD_TIMEOUT_MS - 1);
    expect(sent).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await expect(q).resolves.toEqual([]);
    expect(sent.map((s) => s.url)).toEqual([A, B]);
  });

  it("sends an apply on to the next endpoint, its writes running once by their ids", async () => {
    const { cloudApply } = await import("./cloud");
    script[A].push(unhealthy());
    script[B].push(ok({ status: "success", results: [{ id: "w1", status: "duplicate" }] }));
    await expect(cloudApply([{ id: "w1", sql: "DELETE FROM Bins", params: [] }])).resolves.toEqual({
      kind: "results",
      results: [{ id: "w1", status: "duplicate" }],
    });
    expect(sent).toEqual([
      { url: A, action: "apply" },
      { url: B, action: "apply" },
    ]);
  });

  it("never sends a statement twice: it fails, and the next one goes to the next endpoint", async () => {
    const { cloudExecute } = await import("./cloud");
    script[A].push(refused());
    script[B].push(ok({ status: "success", affected_rows: 1 }));
    await expect(cloudExecute("UPDATE Bins SET description = 'x'")).rejects.toThrow("Load failed");
    expect(sent.map((s) => s.url)).toEqual([A]);
    await expect(cloudExecute("UPDATE Bins SET description = 'x'")).resolves.toBe(1);
    expect(sent.map((s) => s.url)).toEqual([A, B]);
  });

  it("stays with an endpoint that refuses a statement: the statement is at fault, not the endpoint", async () => {
    const { cloudQuery, cloudEndpoint } = await import("./cloud");
    script[A].push(new Response('{"status":"error","message":"no such table"}', { status: 400 }));
    await expect(cloudQuery("SELECT * FROM Nope")).rejects.toThrow("no such table");
    expect(sent.map((s) => s.url)).toEqual([A]);
    await expect(cloudEndpoint()).resolves.toBe(A);
  });

  it("answers the last endpoint's own message when every one is unhealthy", async () => {
    const { cloudQuery, pingEndpoint } = await import("./cloud");
    script[A].push(unhealthy(), refused());
    script[B].push(new Response('{"status":"error","message":"node not ready"}', { status: 503 }), refused());
    await expect(cloudQuery("SELECT 1")).rejects.toThrow("node not ready");
    await expect(pingEndpoint()).resolves.toBe(false);
    expect(sent.map((s) => s.url)).toEqual([A, B, A, B]);
  });
});
