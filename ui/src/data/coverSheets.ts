// The cover-sheet routing rows: written through the one write path (so the
// endpoint gets them like every other write), read here first and at the
// endpoint for sheets another station printed.
import { cloudConfigured, cloudQuery } from "./cloud";
import { executeLocal, select, writeThrough } from "./store";

export interface CoverSheetRow {
  id: string;
  subject?: unknown;
  combined_emails?: unknown;
  single_page_emails?: unknown;
  company_ids?: unknown;
  company_id?: unknown;
  created_by?: unknown;
  created_at?: unknown;
}

export interface NewCoverSheet {
  id: string;
  subject: string;
  combined: string[];
  single: string[];
  companyIds: string[];
  companyId: string;
  createdBy: string;
}

export async function saveCoverSheet(s: NewCoverSheet): Promise<void> {
  await writeThrough(
    "INSERT INTO CoverSheets (id, subject, combined_emails, single_page_emails, company_ids, company_id, created_by) VALUES ($1, $2, $3, $4, $5, $6, $7)",
    [
      s.id,
      s.subject,
      JSON.stringify(s.combined),
      JSON.stringify(s.single),
      JSON.stringify(s.companyIds),
      s.companyId || null,
      s.createdBy,
    ],
  );
}

/**
 * The rows of the given ids that exist, by id: the local table first, the
 * endpoint for the rest. An endpoint that cannot be asked leaves those ids
 * out (their pages stay ordinary); its reason is given back.
 */
export async function findCoverSheets(
  ids: readonly string[],
): Promise<{ found: Map<string, CoverSheetRow>; endpointFailure: string | null }> {
  const found = new Map<string, CoverSheetRow>();
  for (const id of ids) {
    const [row] = await select<CoverSheetRow>("SELECT * FROM CoverSheets WHERE id = $1", [id]);
    if (row) found.set(id, row);
  }
  const missing = ids.filter((id) => !found.has(id));
  if (missing.length === 0 || !(await cloudConfigured())) return { found, endpointFailure: null };
  try {
    for (const id of missing) {
      const [row] = await cloudQuery<CoverSheetRow>("SELECT * FROM CoverSheets WHERE id = ?", [id]);
      if (!row) continue;
      found.set(id, { ...row, id });
      // Kept here too, so the sheet still routes while the endpoint is away; it came from there, so it is not sent back.
      await executeLocal(
        "INSERT OR IGNORE INTO CoverSheets (id, subject, combined_emails, single_page_emails, company_ids, company_id, created_by, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
        [
          id,
          row.subject ?? null,
          row.combined_emails ?? null,
          row.single_page_emails ?? null,
          row.company_ids ?? null,
          row.company_id ?? null,
          row.created_by ?? null,
          row.created_at ?? null,
        ],
      );
    }
  } catch (e) {
    return { found, endpointFailure: String(e instanceof Error ? e.message : e) };
  }
  return { found, endpointFailure: null };
}
