import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { invoke, listen } from "./bridge";

interface Call {
  name: string;
  args: unknown;
}

describe("the bridge door", () => {
  const calls: Call[] = [];
  const handlers = new Map<string, (e: { event: string; payload: unknown }) => void>();

  beforeEach(() => {
    calls.length = 0;
    handlers.clear();
    (globalThis as unknown as { window: unknown }).window = {
      __SHELL__: {
        invoke: (name: string, args: unknown) => {
          calls.push({ name, args });
          return name === "check_xero_auth_status" ? Promise.resolve({ connected: true }) : Promise.reject("no such");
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
    await expect(invoke("search_scanners")).rejects.toBe("no such");
    await expect(invoke("trigger_sync")).rejects.toBe("no such");
    expect(calls).toEqual([
      { name: "check_xero_auth_status", args: { companyId: "c-1" } },
      { name: "search_scanners", args: {} },
      { name: "trigger_sync", args: {} },
    ]);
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
