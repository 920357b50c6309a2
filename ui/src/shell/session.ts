// Session state for the life of the page.
import type { Row } from "../data/shell";

export interface User extends Row {
  id: string;
  name: string;
  role: string;
}

export const session: {
  currentUser: User | null;
  terminalName: string | null;
  boundWarehouseId: string | null;
  screensInitialised: boolean;
} = {
  currentUser: null,
  terminalName: null,
  boundWarehouseId: null,
  screensInitialised: false,
};

/** The acting user's id for audit entries: "u-super" while nobody has logged in. */
export function actingUserId(): string {
  return session.currentUser?.id ?? "u-super";
}
