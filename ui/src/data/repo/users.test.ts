import { describe, expect, it } from "vitest";
import { type ProfileEdit, boundUserUpsert, buildProfileUpdate } from "./users";

describe("buildProfileUpdate", () => {
  const empty: ProfileEdit = {
    userId: "u-7",
    tokens: [],
    companyId: "",
    username: "",
    name: "",
    email: "",
    role: "",
    scanFormat: "",
    pinDigest: "",
  };
  it("with every field empty changes only permissions", () => {
    expect(buildProfileUpdate(empty)).toEqual({
      sql: "UPDATE Users SET permissions = $1 WHERE id = $2",
      values: ["", "u-7"],
    });
  });
  it("numbers the placeholders on in column order", () => {
    const u = buildProfileUpdate({
      ...empty,
      tokens: ["inbound", "metrics"],
      companyId: "comp-1",
      username: "bob",
      name: "Bob",
      email: "b@x.example",
      role: "PICKER",
      scanFormat: "single",
      pinDigest: "abc",
    });
    expect(u.sql).toBe(
      "UPDATE Users SET permissions = $1, company_id = $2, username = $3, name = $4, email = $5, role = $6, scan_format = $7, pin = $8 WHERE id = $9",
    );
    expect(u.values).toEqual([
      "inbound,metrics",
      "comp-1",
      "bob",
      "Bob",
      "b@x.example",
      "PICKER",
      "single",
      "abc",
      "u-7",
    ]);
  });
  it("skips the empty ones without leaving gaps in the numbering", () => {
    const u = buildProfileUpdate({ ...empty, tokens: ["settings"], name: "Ann", scanFormat: "combined" });
    expect(u.sql).toBe("UPDATE Users SET permissions = $1, name = $2, scan_format = $3 WHERE id = $4");
    expect(u.values).toEqual(["settings", "Ann", "combined", "u-7"]);
  });
});

describe("bind", () => {
  it("copies a user with absent values as empty text and the barcode as it came", () => {
    const s = boundUserUpsert({ id: "u-1", username: "thandi", name: "Thandi", role: "PICKER", barcode: null });
    expect(s.sql).toContain("(id, company_id, username, name, surname, email, role, pin, barcode, permissions)");
    expect(s.sql).not.toContain("scan_format");
    expect(s.values).toEqual(["u-1", "", "thandi", "Thandi", "", "", "PICKER", "", null, ""]);
    expect(boundUserUpsert({ id: "u-2", barcode: "B-77" }).values[8]).toBe("B-77");
  });
});
