import { describe, expect, it } from "vitest";
import { UNBIND_DELETES } from "./terminal";

describe("unbind", () => {
  it("deletes the binding first and the bins last, keeping the super-administrator", () => {
    expect(UNBIND_DELETES).toHaveLength(6);
    expect(UNBIND_DELETES[0]).toBe("DELETE FROM SystemSettings WHERE key = 'terminal_warehouse_id'");
    expect(UNBIND_DELETES[1]).toBe("DELETE FROM Users WHERE username != 'superadmin'");
    expect(UNBIND_DELETES[5]).toBe("DELETE FROM Locations");
  });
});
