// OcrTemplates: the supplier templates the designer draws and matching reads.
// An update or a delete also goes to the endpoint directly, after the write
// path's own mirror, so a terminal that pulls before the mirror lands still
// sees the change.
import { cloudWrite, select, writeThrough } from "../store";

/** A row as "SELECT * FROM OcrTemplates" returns it. */
export interface OcrTemplateRow {
  id: string;
  company_id?: string | null;
  name: string;
  trigger_words?: string | null;
  fields_json: string;
  background_image?: string | null;
  created_at?: string | null;
}

export function allTemplates<T = OcrTemplateRow>(): Promise<T[]> {
  return select<T>("SELECT * FROM OcrTemplates");
}

export function templateNames(): Promise<{ id: string; name: string }[]> {
  return select<{ id: string; name: string }>("SELECT id, name FROM OcrTemplates ORDER BY name");
}

export async function templateById(id: string): Promise<Record<string, unknown> | undefined> {
  return (await select<Record<string, unknown>>("SELECT * FROM OcrTemplates WHERE id = $1", [id]))[0];
}

export interface TemplateWrite {
  name: string;
  fieldsJson: string;
  background: string;
  companyId: string;
}

export async function insertTemplate(id: string, t: TemplateWrite): Promise<void> {
  await writeThrough(
    "INSERT INTO OcrTemplates (id, name, fields_json, background_image, company_id) VALUES ($1, $2, $3, $4, $5)",
    [id, t.name, t.fieldsJson, t.background, t.companyId],
  );
}

/** The local failure is raised; the direct endpoint write's is not (the mirror carries the change). */
export async function updateTemplate(id: string, t: TemplateWrite): Promise<void> {
  await writeThrough(
    "UPDATE OcrTemplates SET name=$1, fields_json=$2, background_image=$3, company_id=$4 WHERE id=$5",
    [t.name, t.fieldsJson, t.background, t.companyId, id],
  );
  try {
    await cloudWrite(
      "REPLACE INTO OcrTemplates (id, company_id, name, fields_json, background_image) VALUES (?, ?, ?, ?, ?)",
      [id, t.companyId, t.name, t.fieldsJson, t.background],
    );
  } catch {
    // The write path above already mirrors the change while the cloud answers.
  }
}

/** As updateTemplate: the local failure is raised, the direct endpoint write's is not. */
export async function deleteTemplate(id: string): Promise<void> {
  await writeThrough("DELETE FROM OcrTemplates WHERE id = $1", [id]);
  try {
    await cloudWrite("DELETE FROM OcrTemplates WHERE id = ?", [id]);
  } catch {
    // The write path above already mirrors the delete while the cloud answers.
  }
}
