// Session state for the life of the page: who is logged in and what this
// terminal is. Start-up fills the terminal's name and binding; a login sets
// the user, and "Switch User" leaves it as it was until the next login.
import type { Row } from "./bridge";

export interface User extends Row {
  id: string;
  name: string;
  role: string;
}

export const session: {
  currentUser: User | null;
  terminalName: string | null;
  boundWarehouseId: string | null;
} = {
  currentUser: null,
  terminalName: null,
  boundWarehouseId: null,
};

/** The acting user's id for audit entries: "u-super" while nobody has logged in. */
export function actingUserId(): string {
  return session.currentUser?.id ?? "u-super";
}
