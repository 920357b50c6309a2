import { describe, expect, it } from "vitest";
import { heartbeatId } from "./ping";

describe("heartbeatId", () => {
  it.each([
    ["Desk 3", "WH-1", "Desk 3"],
    [null, "WH-1", "terminal-WH-1"],
    [null, null, "unbound-terminal"],
    ["", null, "unbound-terminal"],
  ])("name %o, warehouse %o -> %s", (name, wh, id) => expect(heartbeatId(name, wh)).toBe(id));
});
