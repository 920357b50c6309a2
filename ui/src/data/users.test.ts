import { describe, expect, it } from "vitest";
import { DEFAULT_PERMISSIONS, USER_COLUMN_LIST, USER_COLUMNS, cloudPlaceholders, localPlaceholders } from "./users";

describe("full-row Users statements", () => {
  it("list the eleven columns in the stored order", () => {
    expect(
      `INSERT OR REPLACE INTO Users (${USER_COLUMN_LIST}) VALUES (${localPlaceholders(USER_COLUMNS.length)})`,
    ).toBe(
      "INSERT OR REPLACE INTO Users (id, company_id, username, name, surname, email, role, pin, barcode, permissions, scan_format) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)",
    );
    expect(`REPLACE INTO Users (${USER_COLUMN_LIST}) VALUES (${cloudPlaceholders(USER_COLUMNS.length)})`).toBe(
      "REPLACE INTO Users (id, company_id, username, name, surname, email, role, pin, barcode, permissions, scan_format) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    );
  });

  it.each([
    [0, "", ""],
    [1, "$1", "?"],
    [3, "$1, $2, $3", "?, ?, ?"],
  ])("%i placeholders", (n, local, cloud) => {
    expect(localPlaceholders(n)).toBe(local);
    expect(cloudPlaceholders(n)).toBe(cloud);
  });
});

it("gives an account without permissions every token but super", () => {
  expect(DEFAULT_PERMISSIONS).toBe("inbound,outbound,scanner,templates,metrics,settings");
});
