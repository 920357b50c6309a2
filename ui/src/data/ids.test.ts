import { describe, expect, it } from "vitest";
import { auditLogId, orderItemId, pushedInvoiceId, scanBatchId, templateId, toCloudPlaceholders, userId } from "./ids";

describe("toCloudPlaceholders", () => {
  it.each([
    ["INSERT INTO T (a, b) VALUES ($1, $2)", "INSERT INTO T (a, b) VALUES (?, ?)"],
    ["UPDATE Users SET pin = $10 WHERE id = $11", "UPDATE Users SET pin = ? WHERE id = ?"],
    ["SELECT 1", "SELECT 1"],
    ["SELECT '$' || $1", "SELECT '$' || ?"],
  ])("%s", (local, cloud) => expect(toCloudPlaceholders(local)).toBe(cloud));
});

describe("identifier forms", () => {
  it("builds ids from the clock and random characters", () => {
    expect(auditLogId(1700000000000)).toBe("log-1700000000000");
    expect(userId(42)).toBe("u-42");
    expect(scanBatchId(5)).toMatch(/^sq-5-[0-9a-z]{5}$/);
    expect(pushedInvoiceId(5)).toMatch(/^push-5-[0-9a-z]{4}$/);
    expect(orderItemId()).toMatch(/^item-[0-9a-z]{1,9}$/);
    expect(templateId()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});
