import { describe, expect, it } from "vitest";
import { indicatorFor } from "./cloud";
import { FIRST_RETRY_MS, LONGEST_RETRY_MS, mirrorsToCloud, nextDelay, takeBatch } from "./outbox.logic";

describe("the sender's back-off", () => {
  it("starts at 1 s and doubles up to 30 s", () => {
    const seen: number[] = [];
    let d = 0;
    for (let i = 0; i < 8; i++) seen.push((d = nextDelay(d)));
    expect(seen).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
    expect(nextDelay(0)).toBe(FIRST_RETRY_MS);
    expect(nextDelay(LONGEST_RETRY_MS)).toBe(LONGEST_RETRY_MS);
  });
});

describe("one request's batch", () => {
  const row = (n: number, bytes: number) => ({ seq: n, sql: "x".repeat(bytes), params: "[]" });
  it.each([
    ["all small rows fit", [10, 10, 10], 1000, 3],
    ["stops before the row that would pass the limit", [300, 300, 300], 800, 2],
    ["a single row larger than the limit still goes alone", [5000, 10], 1000, 1],
    ["nothing waits", [], 1000, 0],
  ])("%s", (_name, sizes, limit, count) => {
    const rows = sizes.map((b, i) => row(i, b));
    const batch = takeBatch(rows, limit);
    expect(batch.length).toBe(count);
    expect(batch).toEqual(rows.slice(0, count)); // oldest first, never reordered
  });
});

describe("the cloud indicator", () => {
  it.each([
    ["synced", 0, 0, "synced", "CLOUD SYNCED"],
    ["synced", 3, 0, "pending", "SYNC PENDING (3)"],
    ["error", 6, 0, "pending", "SYNC PENDING (6)"],
    ["error", 0, 0, "error", "SYNC ERROR"],
    ["offline", 0, 0, "offline", "Offline"],
    ["synced", 2, 1, "failed", "SYNC FAILED (1)"],
    ["error", 0, 4, "failed", "SYNC FAILED (4)"],
  ] as const)("reach %s, %i waiting, %i failed: %s", (reach, pending, failed, kind, label) => {
    expect(indicatorFor(reach, pending, failed)).toEqual({ kind, label });
  });
});

describe("which writes are queued for the endpoint", () => {
  it.each([
    ["INSERT INTO Locations (id, description) VALUES ($1, $2)", true],
    ["INSERT OR REPLACE INTO OcrTemplates (id) VALUES ($1)", true],
    ["UPDATE Users SET name = $1 WHERE id = $2", true],
    ["DELETE FROM Users WHERE id = $1", true],
    ["UPDATE ScanQueue SET status = 'PROCESSING' WHERE id = $1", false],
    ["  insert into scanqueue (id) values ($1)", false],
    ["DELETE FROM ScanQueue WHERE id = $1", false],
    ["INSERT INTO ScanQueueArchive (id) VALUES ($1)", true],
    ["DELETE FROM CloudOutbox", false],
  ])("%s → %s", (sql, queued) => {
    expect(mirrorsToCloud(sql)).toBe(queued);
  });
});
