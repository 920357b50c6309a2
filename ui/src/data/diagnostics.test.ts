import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BridgeError } from "./bridgeError";
import {
  logLine,
  reportError,
  reportShownError,
  reportShownWarning,
  reportWarning,
  setDiagnosticsOutputs,
} from "./diagnostics";

let file: string[];
let screen: string[];
let consoleCalls: [string, unknown[]][];

function plug(write: (line: string) => Promise<unknown> = async (l) => file.push(l)): void {
  setDiagnosticsOutputs({ file: write, screen: (l) => screen.push(l) });
}

beforeEach(() => {
  file = [];
  screen = [];
  consoleCalls = [];
  for (const level of ["log", "warn", "error"] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => consoleCalls.push([level, args]));
  }
});
afterEach(() => {
  setDiagnosticsOutputs(null);
  vi.restoreAllMocks();
});

describe("the diagnostics sink", () => {
  const damage = new BridgeError("database is locked", "busy");
  it.each([
    [
      () => reportError("Failed to load staged POs:", damage),
      "error",
      "ERROR Failed to load staged POs: database is locked",
      null,
    ],
    [
      () => reportShownError("Failed to log damage:", damage),
      "error",
      "ERROR Failed to log damage: database is locked",
      "Failed to log damage: database is locked",
    ],
    [
      () => reportWarning("Background sync failed:", new Error("offline")),
      "warn",
      "WARN Background sync failed: offline",
      null,
    ],
    [
      () => reportShownWarning("Cloud pull failed, falling back to local SQLite", "HTTP 502"),
      "warn",
      "WARN Cloud pull failed, falling back to local SQLite HTTP 502",
      "Cloud pull failed, falling back to local SQLite HTTP 502",
    ],
    [
      () => logLine("[ScanQueue] Batch b1 successfully completed!"),
      "log",
      "INFO [ScanQueue] Batch b1 successfully completed!",
      null,
    ],
    [
      () => reportError("Failed to insert user on bind:", "ann", { code: 19 }),
      "error",
      'ERROR Failed to insert user on bind: ann {"code":19}',
      null,
    ],
  ])("%#: writes the console, the file and, when shown, the screen", (report, level, fileLine, screenLine) => {
    plug();
    report();
    expect(consoleCalls.map(([l]) => l)).toEqual([level]);
    expect(file).toEqual([fileLine]);
    expect(screen).toEqual(screenLine === null ? [] : [screenLine]);
  });

  it("keeps the console's arguments as they were given", () => {
    plug();
    reportError("Failed to add bin:", damage);
    expect(consoleCalls).toEqual([["error", ["Failed to add bin:", damage]]]);
  });

  it("hands over what was reported before the outputs were plugged in, in order", () => {
    reportError("Could not load app version", "early");
    reportShownError("Failed to init DB:", "locked");
    expect(file).toEqual([]);
    plug();
    expect(file).toEqual(["ERROR Could not load app version early", "ERROR Failed to init DB: locked"]);
    expect(screen).toEqual(["Failed to init DB: locked"]);
    plug();
    expect(file).toHaveLength(2);
  });

  it("drops a line the file refused and goes on", async () => {
    const refused: string[] = [];
    plug(async (l) => {
      refused.push(l);
      throw new BridgeError("Cannot write /state/corvane.log: No space left on device", "io");
    });
    reportShownError("Failed to log damage:", "x");
    reportError("second", "y");
    await Promise.resolve();
    expect(refused).toEqual(["ERROR Failed to log damage: x", "ERROR second y"]);
    expect(screen).toEqual(["Failed to log damage: x"]);
  });
});
