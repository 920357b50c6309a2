// ScanQueue: the scanner station's batches, and the processor's record of them.
import { select, writeThrough } from "../store";

const QUEUE_INSERT =
  "INSERT INTO ScanQueue (id, file_path, single_page_paths, combined_emails, single_page_emails, company_ids, subject, notes, smtp_server, smtp_port, smtp_user, smtp_pass, smtp_encryption, status) " +
  "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, 'QUEUED')";

/** A new batch; `values` are the 13 columns before status, in QUEUE_INSERT's order. */
export async function enqueueBatch(values: readonly unknown[]): Promise<void> {
  await writeThrough(QUEUE_INSERT, [...values]);
}

/** Every batch newest first, or only the newest `limit`. */
export function batches<T>(limit?: number): Promise<T[]> {
  return limit === undefined
    ? select<T>("SELECT * FROM ScanQueue ORDER BY created_at DESC")
    : select<T>(`SELECT * FROM ScanQueue ORDER BY created_at DESC LIMIT ${Math.trunc(limit)}`);
}

/** Batches waiting or being delivered. */
export async function waitingCount(): Promise<number> {
  const rows = await select<{ count: unknown }>(
    "SELECT count(*) as count FROM ScanQueue WHERE status IN ('QUEUED', 'PROCESSING')",
  );
  return Number(rows[0]?.count ?? 0);
}

/** Back to QUEUED; with `onlyIfProcessing`, only a batch still marked PROCESSING. */
export async function requeueBatch(id: string, onlyIfProcessing: boolean): Promise<void> {
  if (onlyIfProcessing) {
    await writeThrough(
      "UPDATE ScanQueue SET status = 'QUEUED', error_message = NULL WHERE id = $1 AND status = 'PROCESSING'",
      [id],
    );
  } else {
    await writeThrough("UPDATE ScanQueue SET status = 'QUEUED', error_message = NULL WHERE id = $1", [id]);
  }
}

export async function deleteBatch(id: string): Promise<void> {
  await writeThrough("DELETE FROM ScanQueue WHERE id = $1", [id]);
}

/** A batch the processor picked up meanwhile is no longer QUEUED and stays. */
export async function cancelQueuedBatch(id: string): Promise<void> {
  await writeThrough("DELETE FROM ScanQueue WHERE id = $1 AND status = 'QUEUED'", [id]);
}

export async function oldestQueued<T>(): Promise<T | null> {
  const rows = await select<T>("SELECT * FROM ScanQueue WHERE status = 'QUEUED' ORDER BY created_at ASC LIMIT 1");
  return rows[0] ?? null;
}

export async function markProcessing(id: string): Promise<void> {
  await writeThrough("UPDATE ScanQueue SET status = 'PROCESSING' WHERE id = $1", [id]);
}

export async function markCompleted(id: string): Promise<void> {
  await writeThrough("UPDATE ScanQueue SET status = 'COMPLETED', completed_at = CURRENT_TIMESTAMP WHERE id = $1", [id]);
}

export async function markFailed(id: string, message: string): Promise<void> {
  await writeThrough(
    "UPDATE ScanQueue SET status = 'FAILED', error_message = $1, completed_at = CURRENT_TIMESTAMP WHERE id = $2",
    [message, id],
  );
}
