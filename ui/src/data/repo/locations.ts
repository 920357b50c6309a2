// Locations: the staging bins.
import { select, writeThrough } from "../store";

export interface Bin {
  id: string;
  description: string | null;
}

export function listBins(): Promise<Bin[]> {
  return select<Bin>("SELECT * FROM Locations ORDER BY id ASC");
}

export async function binExists(id: string): Promise<boolean> {
  return (await select("SELECT id FROM Locations WHERE id = $1", [id])).length > 0;
}

/** A taken id rejects with the conflict kind. */
export async function addBin(id: string, description: string): Promise<void> {
  await writeThrough("INSERT INTO Locations (id, description) VALUES ($1, $2)", [id, description]);
}

/** A taken new id rejects with the conflict kind. */
export async function updateBin(oldId: string, newId: string, description: string): Promise<void> {
  await writeThrough("UPDATE Locations SET id = $1, description = $2 WHERE id = $3", [newId, description, oldId]);
}

export async function deleteBin(id: string): Promise<void> {
  await writeThrough("DELETE FROM Locations WHERE id = $1", [id]);
}
