import { describe, expect, it } from "vitest";
import { settingUpsert } from "./settings";

describe("settingUpsert", () => {
  it("fixes the key in the statement and binds the value, whatever it holds", () => {
    expect(settingUpsert("smtp_server", "x'); DROP TABLE Users; --")).toEqual({
      sql: "INSERT OR REPLACE INTO SystemSettings (key, value) VALUES ('smtp_server', $1)",
      values: ["x'); DROP TABLE Users; --"],
    });
  });

  it.each(["smtp server", "k'); DROP TABLE Users; --", "", "Terminal_Name"])("refuses the key %j", (key) => {
    expect(() => settingUpsert(key, "v")).toThrow("Invalid settings key: " + key);
  });
});
