import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  BridgeError,
  type ErrorKind,
  decodeOcrPage,
  decodeScanAnswer,
  errorKind,
  invoke,
  listen,
  loadDatabase,
} from "./bridge";
import { errorText } from "./errors";

interface Call {
  name: string;
  args: unknown;
}

describe("the bridge door", () => {
  const calls: Call[] = [];
  const answers: unknown[] = [];
  const handlers = new Map<string, (e: { event: string; payload: unknown }) => void>();

  beforeEach(() => {
    calls.length = 0;
    answers.length = 0;
    handlers.clear();
    (globalThis as unknown as { window: unknown }).window = {
      __SHELL__: {
        envelope: {
          invoke: (name: string, args: unknown) => {
            calls.push({ name, args });
            return Promise.resolve(
              name === "check_xero_auth_status"
                ? { ok: true, value: { connected: true } }
                : { ok: false, error: "no such", kind: "not_found" },
            );
          },
          sql: (op: string, db: string, sql: unknown, values: unknown) => {
            calls.push({ name: "sql:" + op, args: { db, sql, values } });
            return Promise.resolve(answers.shift());
          },
        },
        listen: (event: string, h: (e: { event: string; payload: unknown }) => void) => {
          handlers.set(event, h);
          return () => handlers.delete(event);
        },
      },
    };
  });
  afterEach(() => {
    delete (globalThis as { window?: unknown }).window;
  });

  it("passes the name and the argument object through, and an empty object for commands without arguments", async () => {
    expect(await invoke("check_xero_auth_status", { companyId: "c-1" })).toEqual({ connected: true });
    await expect(invoke("search_scanners")).rejects.toEqual(new BridgeError("no such", "not_found"));
    await expect(invoke("trigger_sync")).rejects.toBeInstanceOf(BridgeError);
    expect(calls).toEqual([
      { name: "check_xero_auth_status", args: { companyId: "c-1" } },
      { name: "search_scanners", args: {} },
      { name: "trigger_sync", args: {} },
    ]);
  });

  // What the C++ envelope says (bridge.cpp) against what a screen reads of it.
  it.each<[unknown, string, ErrorKind]>([
    [
      { ok: false, error: "UNIQUE constraint failed: Locations.id", kind: "conflict" },
      "UNIQUE constraint failed: Locations.id",
      "conflict",
    ],
    [{ ok: false, error: "database is locked", kind: "busy" }, "database is locked", "busy"],
    [{ ok: false, error: "disk I/O error", kind: "io" }, "disk I/O error", "io"],
    [{ ok: false, error: "Command x not found", kind: "not_found" }, "Command x not found", "not_found"],
    [{ ok: false, error: "invalid args `path`", kind: "invalid_argument" }, "invalid args `path`", "invalid_argument"],
    [{ ok: false, error: "SMTP refused", kind: "external" }, "SMTP refused", "external"],
    [{ ok: false, error: "Boom", kind: "other" }, "Boom", "other"],
    // A kind this page does not know yet, or none, counts as other; the text is kept.
    [{ ok: false, error: "Later", kind: "quota" }, "Later", "other"],
    [{ ok: false, error: "Older host" }, "Older host", "other"],
    // Anything that is not an envelope is refused as such.
    [{ ok: false, error: 5, kind: "io" }, "malformed bridge answer", "invalid_argument"],
    [null, "malformed bridge answer", "invalid_argument"],
    ["text", "malformed bridge answer", "invalid_argument"],
  ])("a failed SQL answer %j rejects with text %j of kind %s", async (answer, text, kind) => {
    answers.push({ ok: true, value: "sqlite:warehouse.db" }, answer);
    const db = await loadDatabase("sqlite:warehouse.db");
    const e: unknown = await db.execute("INSERT INTO Locations (id) VALUES ($1)", ["B-1"]).then(
      () => "resolved",
      (r: unknown) => r,
    );
    expect(errorKind(e)).toBe(kind);
    expect(errorText(e)).toBe(text);
    // Shown as plain text wherever a rejection is turned into words.
    expect(String(e)).toBe(text);
    expect(JSON.stringify(e)).toBe(JSON.stringify(text));
    expect(calls.at(-1)).toEqual({
      name: "sql:execute",
      args: { db: "sqlite:warehouse.db", sql: "INSERT INTO Locations (id) VALUES ($1)", values: ["B-1"] },
    });
  });

  it("resolves a batch with its list and reads no kind from a value", async () => {
    answers.push(
      { ok: true, value: "sqlite:warehouse.db" },
      { ok: true, value: [{ rowsAffected: 1, lastInsertId: 3 }] },
    );
    const db = await loadDatabase("sqlite:warehouse.db");
    expect(await db.executeBatch([{ sql: "DELETE FROM Locations" }])).toEqual([{ rowsAffected: 1, lastInsertId: 3 }]);
    expect(errorKind("UNIQUE constraint failed: Locations.id")).toBeNull();
    expect(errorKind(new Error("conflict"))).toBeNull();
  });

  it.each([
    ["search_scanners", [{ id: "net:a", name: "Desk" }], true],
    ["search_scanners", [{ id: "net:a" }], false],
    ["search_scanners", "net:a", false],
    ["check_xero_auth_status", { connected: "yes" }, false],
    ["send_scanned_email", null, true],
    ["send_scanned_email", "sent", false],
    ["scan_document", { pdf: "/t/d.pdf" }, false],
  ])("checks the answer of %s: %j passes %s", async (name, value, passes) => {
    (window as unknown as { __SHELL__: { envelope: { invoke: unknown } } }).__SHELL__.envelope.invoke = () =>
      Promise.resolve({ ok: true, value });
    const got = await (invoke as (n: string, a?: object) => Promise<unknown>)(name, {}).then(
      (v) => ({ v }),
      (e: unknown) => ({ e }),
    );
    expect(got).toEqual(
      passes ? { v: value } : { e: new BridgeError(`malformed answer of ${name}`, "invalid_argument") },
    );
  });

  it("hands a listener the event's payload and unsubscribes", () => {
    const seen: string[] = [];
    const stop = listen("xero-auth-error", (text) => seen.push(text));
    handlers.get("xero-auth-error")?.({ event: "xero-auth-error", payload: "Token exchange failed: 400" });
    expect(seen).toEqual(["Token exchange failed: 400"]);
    stop();
    expect(handlers.has("xero-auth-error")).toBe(false);
  });

  it("refuses wrong names, arguments and result uses at type-check time", () => {
    // Each line below must fail `tsc`; an unused expectation fails it too.
    const typeOnly = (): void => {
      // @ts-expect-error unknown command
      void invoke("scan_documents", { deviceId: "x" });
      // @ts-expect-error missing argument object
      void invoke("scan_document");
      // @ts-expect-error wrong argument key
      void invoke("scan_document", { device: "x" });
      const portAsText = { smtpServer: "s", smtpPort: "587", smtpUser: "u", smtpPass: "p", smtpEncryption: "none" };
      // @ts-expect-error smtpPort is a number
      void invoke("test_smtp_connection", portAsText);
      // @ts-expect-error a command without arguments takes none
      void invoke("search_scanners", { all: true });
      // @ts-expect-error the result is a list of scanners, not text
      void invoke("search_scanners").then((r: string) => r);
      // @ts-expect-error unknown event
      listen("xero-auth-done", () => undefined);
    };
    expect(typeof typeOnly).toBe("function");
  });
});

describe("typed answers", () => {
  it("reads the recognition command's JSON text; anything without a word list is no page", () => {
    expect(decodeOcrPage('{"width":1500,"height":10,"words":[{"text":"a","x":1,"y":2,"w":3,"h":4}]}')).toEqual({
      width: 1500,
      height: 10,
      words: [{ text: "a", x: 1, y: 2, w: 3, h: 4 }],
    });
    for (const bad of ["not json", "", "null", "42", '{"width":5}']) expect(decodeOcrPage(bad)).toBeNull();
  });

  it.each([
    [
      '{"json":"/t/document.json","pdf":"/t/document.pdf","preview":"/t/p.jpg","single_pages":["/t/page_1.pdf"]}',
      { pdf: "/t/document.pdf", singlePages: ["/t/page_1.pdf"], preview: "/t/p.jpg" },
    ],
    // An older engine answers with the PDF's path alone.
    ["/t/only.pdf", { pdf: "/t/only.pdf", singlePages: [], preview: null }],
    ['{"pdf":"/t/d.pdf","preview":""}', { pdf: "/t/d.pdf", singlePages: [], preview: null }],
    ["42", { pdf: "42", singlePages: [], preview: null }],
  ])("reads the scan answer %s", (text, answer) => {
    expect(decodeScanAnswer(text)).toEqual(answer);
  });
});
