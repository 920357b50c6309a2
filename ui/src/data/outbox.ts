// The durable outbox: every mirrored write is recorded beside its local
// statement, in the same transaction, and one sender per terminal delivers the
// records to the endpoint's `apply`, oldest first, until each is confirmed.
// The endpoint runs a write at most once by its id, so sending a batch again
// after a lost answer, a killed window or a restart is harmless. A write the
// endpoint refuses is kept as failed, for the console to retry or discard.
import { type CloudWrite, cloudApply, cloudConfigured, setCloudState, setOutboxCounts } from "./cloud";
import { toCloudPlaceholders } from "./ids";
import { type ExecuteResult, type SqlHandle } from "./bridge";
import { mirrorsToCloud, nextDelay, takeBatch } from "./outbox.logic";
import { reportError } from "./diagnostics";

export const OUTBOX_TABLE = "CloudOutbox";
export const CREATE_OUTBOX = `CREATE TABLE IF NOT EXISTS ${OUTBOX_TABLE} (seq INTEGER PRIMARY KEY AUTOINCREMENT, write_id TEXT NOT NULL UNIQUE, sql TEXT NOT NULL, params TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'PENDING', error_message TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, failed_at DATETIME)`;

/** The most writes one `apply` carries (the endpoint's limit). */
export const BATCH_WRITES = 500;
/** The most bytes of statements and values one `apply` carries, well under the endpoint's body limit. */
export const BATCH_BYTES = 8 << 20;

export interface OutboxRow {
  seq: number;
  write_id: string;
  sql: string;
  params: string;
  status: "PENDING" | "FAILED";
  error_message: string | null;
  created_at: string;
  failed_at: string | null;
}

export interface OutboxCounts {
  pending: number;
  failed: number;
  /** The UTC time text of the oldest waiting write, or null. */
  oldestPending: string | null;
}

/** 128 random bits: unique across terminals without asking anyone, and the same on every retry. */
export function newWriteId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

type Db = () => Promise<SqlHandle>;

export class Outbox {
  private open = false;
  // Set by the first ping that gets through, after its schema pass: before
  // that a fresh endpoint would refuse every write for want of its tables.
  private sendable = false;
  private sending = false;
  private again = false;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private delay = 0;

  constructor(private readonly db: Db) {}

  /**
   * From now on mirrored writes are queued. Called once the start-up pass is
   * done, whose seeds stay local; and only when an endpoint is configured.
   */
  async start(): Promise<void> {
    if (!(await cloudConfigured())) return;
    this.open = true;
    await this.refreshCounts();
  }

  /** The endpoint answered and has its tables: delivery may start, and starts now. */
  resume(): void {
    this.sendable = true;
    this.kick();
  }

  isOpen(): boolean {
    return this.open;
  }

  /** The local statement and its outbox record, committed together; the sender is told at once. */
  async write(sql: string, values: unknown[]): Promise<ExecuteResult> {
    const db = await this.db();
    if (!mirrorsToCloud(sql)) return db.execute(sql, values);
    const [result] = await db.executeBatch([
      { sql, values },
      {
        sql: `INSERT INTO ${OUTBOX_TABLE} (write_id, sql, params) VALUES ($1, $2, $3)`,
        values: [newWriteId(), toCloudPlaceholders(sql), JSON.stringify(values)],
      },
    ]);
    void this.refreshCounts();
    this.nudge();
    return result;
  }

  /**
   * A statement composed for the endpoint alone (a tombstone, a row
   * replaced at the cloud), queued behind the terminal's earlier writes so it
   * never overtakes them.
   */
  async enqueue(cloudSql: string, params: unknown[]): Promise<void> {
    const db = await this.db();
    await db.execute(`INSERT INTO ${OUTBOX_TABLE} (write_id, sql, params) VALUES ($1, $2, $3)`, [
      newWriteId(),
      cloudSql,
      JSON.stringify(params),
    ]);
    void this.refreshCounts();
    this.nudge();
  }

  /**
   * Delivers what waits, for at most `timeoutMs`. True when nothing waits any
   * more: rows read from the endpoint after that hold every write of this
   * terminal, so writing them back locally loses none of its own.
   */
  async flush(timeoutMs: number): Promise<boolean> {
    if (!this.open) return true;
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      if ((await this.counts()).pending === 0) return true;
      if (!this.sendable || Date.now() >= deadline) return false;
      this.kick();
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
  }

  /**
   * After a write: deliver now, unless the endpoint has just failed and the
   * back-off timer waits for it. Otherwise every write made while it is away
   * would gather and send a whole batch only to fail again.
   */
  private nudge(): void {
    if (this.retryTimer === null) this.kick();
  }

  /** Starts a delivery unless one runs; a running one goes round again before it stops. */
  kick(): void {
    if (!this.open || !this.sendable) return;
    if (this.sending) {
      this.again = true;
      return;
    }
    if (this.retryTimer !== null) {
      clearTimeout(this.retryTimer);
      this.retryTimer = null;
    }
    void this.deliver();
  }

  private async deliver(): Promise<void> {
    this.sending = true;
    let wait: boolean;
    try {
      do {
        this.again = false;
        wait = !(await this.deliverAll());
      } while (this.again && !wait);
    } catch (e) {
      reportError("Outbox delivery failed:", e);
      wait = true;
    } finally {
      this.sending = false;
    }
    await this.refreshCounts().catch(() => undefined);
    if (wait) this.retryLater();
  }

  /** Sends batch after batch until nothing waits (true) or the endpoint cannot be reached (false). */
  private async deliverAll(): Promise<boolean> {
    const db = await this.db();
    let single = false; // after a refusal of a whole batch, one write at a time finds the one refused
    for (;;) {
      const rows = await db.select<OutboxRow>(
        `SELECT seq, write_id, sql, params FROM ${OUTBOX_TABLE} WHERE status = 'PENDING' ORDER BY seq LIMIT ${single ? 1 : BATCH_WRITES}`,
      );
      if (rows.length === 0) {
        this.delay = 0;
        return true;
      }
      const batch = takeBatch(rows, BATCH_BYTES);
      const writes: CloudWrite[] = batch.map((r) => ({ id: r.write_id, sql: r.sql, params: parseParams(r.params) }));
      let answer;
      try {
        answer = await cloudApply(writes);
      } catch {
        setCloudState("error");
        return false;
      }
      setCloudState("synced");
      if (answer.kind === "refused") {
        if (batch.length > 1) {
          single = true;
          continue;
        }
        await this.markFailed(db, [{ id: batch[0].write_id, message: answer.message }]);
        continue;
      }
      const done = answer.results.filter((r) => r.status !== "error").map((r) => r.id);
      const failed = answer.results
        .filter((r) => r.status === "error")
        .map((r) => ({ id: r.id, message: r.message ?? "Refused by the endpoint" }));
      await this.settle(db, done, failed);
      this.delay = 0;
      single = false;
      await this.refreshCounts();
    }
  }

  private async settle(db: SqlHandle, done: string[], failed: { id: string; message: string }[]): Promise<void> {
    const statements: { sql: string; values: unknown[] }[] = [];
    for (let i = 0; i < done.length; i += 400) {
      const ids = done.slice(i, i + 400);
      statements.push({
        sql: `DELETE FROM ${OUTBOX_TABLE} WHERE write_id IN (${ids.map((_, k) => "$" + (k + 1)).join(", ")})`,
        values: ids,
      });
    }
    for (const f of failed) statements.push(failStatement(f.id, f.message));
    if (statements.length > 0) await db.executeBatch(statements);
  }

  private async markFailed(db: SqlHandle, failed: { id: string; message: string }[]): Promise<void> {
    await db.executeBatch(failed.map((f) => failStatement(f.id, f.message)));
    await this.refreshCounts();
  }

  private retryLater(): void {
    if (!this.open || this.retryTimer !== null) return;
    this.delay = nextDelay(this.delay);
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      this.kick();
    }, this.delay);
  }

  async counts(): Promise<OutboxCounts> {
    const db = await this.db();
    const [row] = await db.select<{ pending: number | null; failed: number | null; oldest: string | null }>(
      `SELECT sum(status = 'PENDING') AS pending, sum(status = 'FAILED') AS failed, min(CASE WHEN status = 'PENDING' THEN created_at END) AS oldest FROM ${OUTBOX_TABLE}`,
    );
    return { pending: Number(row?.pending ?? 0), failed: Number(row?.failed ?? 0), oldestPending: row?.oldest ?? null };
  }

  async refreshCounts(): Promise<OutboxCounts> {
    const c = await this.counts();
    setOutboxCounts(c.pending, c.failed);
    return c;
  }

  /** The writes the endpoint refused, oldest first. */
  async failedWrites(): Promise<OutboxRow[]> {
    const db = await this.db();
    return db.select<OutboxRow>(`SELECT * FROM ${OUTBOX_TABLE} WHERE status = 'FAILED' ORDER BY seq`);
  }

  /** Sends a refused write again, in its old place in the order. */
  async retry(writeId: string): Promise<void> {
    const db = await this.db();
    await db.execute(
      `UPDATE ${OUTBOX_TABLE} SET status = 'PENDING', error_message = NULL, failed_at = NULL WHERE write_id = $1 AND status = 'FAILED'`,
      [writeId],
    );
    await this.refreshCounts();
    this.kick();
  }

  /** Gives a refused write up for good; true when there was one to discard. */
  async discard(writeId: string): Promise<boolean> {
    const db = await this.db();
    const r = await db.execute(`DELETE FROM ${OUTBOX_TABLE} WHERE write_id = $1 AND status = 'FAILED'`, [writeId]);
    await this.refreshCounts();
    return r.rowsAffected > 0;
  }
}

function failStatement(id: string, message: string): { sql: string; values: unknown[] } {
  return {
    sql: `UPDATE ${OUTBOX_TABLE} SET status = 'FAILED', error_message = $1, failed_at = CURRENT_TIMESTAMP WHERE write_id = $2`,
    values: [message, id],
  };
}

function parseParams(text: string): unknown[] {
  const v: unknown = JSON.parse(text);
  return Array.isArray(v) ? v : [];
}
