// "User Accounts" on System Settings: the add form, the paged list, delete
// with its cloud tombstone, and the "Edit User Profile" dialog.
import "./admin.css";
import { writeAudit } from "../data/audit";
import { errorKind, invoke } from "../data/bridge";
import { errorText } from "../data/errors";
import { userId as newUserId } from "../data/ids";
import { onUsersPulled } from "../data/ping";
import { session } from "../data/session";
import {
  type UserRecord,
  deleteUser as removeUser,
  insertUser,
  listUsers,
  saveProfile as writeProfile,
  usernameTaken,
} from "../data/repo/users";
import { alertDialog, confirmDialog } from "../shell/dialogs";
import { parsePermissions } from "../shell/nav.logic";
import { reportFailure } from "../shell/errorlog";
import { registerInit, registerLoad } from "../shell/screens";
import {
  isValidPin,
  newUserCompany,
  paginate,
  paginationText,
  PERMISSION_SWITCHES,
  permissionsForRole,
  visibleUsers,
  type PageSize,
} from "./users.logic";
import { button, cell, el, emptyRow } from "../shell/dom";
import { reportError } from "../data/diagnostics";

const state: { page: number; pageSize: PageSize; editing: UserRecord | null } = {
  page: 1,
  pageSize: 10,
  editing: null,
};

const value = (id: string): string => el<HTMLInputElement | HTMLSelectElement>(id).value;

function roleClass(role: string): string {
  switch (role) {
    case "ADMIN":
      return "role role-admin";
    case "MANAGER":
      return "role role-manager";
    case "PICKER":
      return "role role-picker";
    default:
      return "role role-other";
  }
}

function userRow(u: UserRecord): HTMLTableRowElement {
  const tr = document.createElement("tr");
  tr.dataset.userId = u.id;
  tr.append(
    cell("@" + (u.username ?? ""), "mono"),
    cell(`${u.name ?? ""} ${u.surname ?? ""}`),
    cell(u.email ? u.email : "N/A", "muted-cell"),
  );
  const role = document.createElement("td");
  const tag = document.createElement("span");
  tag.className = roleClass(u.role);
  tag.textContent = u.role ?? "";
  role.append(tag);

  const actions = document.createElement("td");
  actions.className = "col-actions";
  const edit = button("Edit", "btn btn-secondary btn-small", () => openPermissionsModal(u));
  // A disabled button never fires, so an ADMIN row keeps its button but cannot be deleted.
  const del = button("Delete", "btn btn-danger btn-small", () => void deleteUser(u));
  if (u.role === "ADMIN") {
    del.disabled = true;
    del.title = "Cannot delete Admin";
  }
  actions.append(edit, del);
  tr.append(role, actions);
  return tr;
}

export async function loadUsers(): Promise<void> {
  try {
    const rows = await listUsers();
    const users = visibleUsers(rows, session.currentUser?.role, session.boundWarehouseId);
    const view = paginate(users.length, state.pageSize, state.page);
    state.page = view.page;

    const body = el<HTMLTableSectionElement>("users-table-body");
    const shown = users.slice(view.start, view.end);
    if (shown.length === 0) {
      body.replaceChildren(emptyRow(5, "No users found."));
    } else {
      body.replaceChildren(...shown.map(userRow));
    }

    el("users-pagination").hidden = users.length === 0;
    el("users-pagination-text").textContent = paginationText(view, users.length);
    const prev = el<HTMLButtonElement>("users-prev");
    const next = el<HTMLButtonElement>("users-next");
    prev.hidden = next.hidden = view.pageCount <= 1;
    prev.disabled = view.page <= 1;
    next.disabled = view.page >= view.pageCount;
  } catch (e) {
    reportFailure("Failed to load users:", e);
  }
}

async function addUser(): Promise<void> {
  const username = value("new-user-username").trim().toLowerCase();
  const name = value("new-user-name").trim();
  const surname = value("new-user-surname").trim();
  const email = value("new-user-email").trim();
  const pin = value("new-user-pin").trim();
  const badge = value("new-user-barcode").trim();
  const role = value("new-user-role");
  const company = value("new-user-company");
  const scanFormat = document.getElementById("new-user-scan-format") ? value("new-user-scan-format") : "combined";

  if (!username || !name || !role || !pin) {
    await alertDialog("Username, Name, Role, and PIN are required.");
    return;
  }
  if (!isValidPin(pin)) {
    await alertDialog("PIN must be a number between 6 and 8 digits.");
    return;
  }
  const id = newUserId();
  const companyId = newUserCompany(company, session.boundWarehouseId);
  try {
    await insertUser({
      id,
      company_id: companyId,
      username,
      name,
      surname,
      email,
      role,
      pin: await invoke("hash_pin", { pin }),
      barcode: badge === "" ? null : await invoke("badge_digest", { badge }),
      permissions: permissionsForRole(role),
      scan_format: scanFormat,
    });
    await writeAudit({
      action: "CREATE",
      entityType: "User",
      entityId: id,
      details: "Created new User: @" + username + " (" + role + ")",
      companyId,
    });
  } catch (e) {
    reportError("Failed to add user:", e);
    // Users holds two unique columns the person types (username, badge).
    if (errorKind(e) === "conflict" && (await usernameTaken(username))) {
      await alertDialog("Username '@" + username + "' is already taken. Please choose another.");
    } else {
      await alertDialog("Error creating User: " + errorText(e));
    }
    return;
  }
  for (const f of [
    "new-user-username",
    "new-user-name",
    "new-user-surname",
    "new-user-email",
    "new-user-pin",
    "new-user-barcode",
  ]) {
    el<HTMLInputElement>(f).value = "";
  }
  await loadUsers();
}

async function deleteUser(u: UserRecord): Promise<void> {
  if (!(await confirmDialog("Are you sure you want to permanently delete User: " + u.name + "?"))) return;
  try {
    await removeUser(u.id);
    await writeAudit({ action: "DELETE", entityType: "User", entityId: u.id, details: "Deleted User: " + u.name });
    await loadUsers();
  } catch (e) {
    reportError("Failed to delete user:", e);
    await alertDialog("Error deleting User.");
  }
}

function switches(): HTMLInputElement[] {
  return PERMISSION_SWITCHES.map((s) =>
    el("user-edit-dialog").querySelector<HTMLInputElement>(`input[data-switch="${s.token}"]`),
  ).filter((x): x is HTMLInputElement => x !== null);
}

export function openPermissionsModal(u: UserRecord): void {
  state.editing = u;
  el("user-edit-subtitle").textContent = "User: @" + (u.username ?? "");
  el<HTMLInputElement>("edit-user-username").value = u.username ?? "";
  el<HTMLInputElement>("edit-user-name").value = u.name ?? "";
  el<HTMLInputElement>("edit-user-pin").value = "";
  el<HTMLInputElement>("edit-user-email").value = u.email ?? "";
  // A role or company that is not among the choices leaves the list without one.
  el<HTMLSelectElement>("edit-user-role").value = u.role || "PICKER";
  el<HTMLSelectElement>("edit-user-company").value = u.company_id ?? "";
  el<HTMLSelectElement>("edit-user-scan-format").value = u.scan_format || "combined";
  const tokens = parsePermissions(u.permissions);
  for (const box of switches()) box.checked = tokens.includes(box.dataset.switch ?? "");
  el<HTMLDialogElement>("user-edit-dialog").showModal();
}

function closeDialog(): void {
  state.editing = null;
  const d = el<HTMLDialogElement>("user-edit-dialog");
  if (d.open) d.close();
}

async function saveProfile(): Promise<void> {
  const u = state.editing;
  if (!u) return;
  const tokens = switches()
    .filter((b) => b.checked)
    .map((b) => b.dataset.switch ?? "");
  const pin = value("edit-user-pin");
  if (pin !== "" && !isValidPin(pin)) {
    await alertDialog("PIN must be a number between 6 and 8 digits.");
    return;
  }
  try {
    await writeProfile({
      userId: u.id,
      tokens,
      companyId: value("edit-user-company"),
      username: value("edit-user-username").trim().toLowerCase(),
      name: value("edit-user-name"),
      email: value("edit-user-email").trim(),
      role: value("edit-user-role"),
      scanFormat: value("edit-user-scan-format"),
      pinDigest: pin !== "" ? await invoke("hash_pin", { pin }) : "",
    });
    const list = tokens.join(",");
    await writeAudit({
      action: "UPDATE_PERMS",
      entityType: "User",
      entityId: u.id,
      details: "Updated permissions for user ID " + u.id + " to: " + (list === "" ? "None" : list),
    });
    closeDialog();
    await loadUsers();
    await alertDialog("Permissions updated successfully.");
  } catch (e) {
    reportError("Failed to save permissions:", e);
    await alertDialog("Error saving permissions.");
  }
}

function wire(): void {
  el("add-user-btn").addEventListener("click", () => void addUser());
  el("users-page-size").addEventListener("change", () => {
    const v = value("users-page-size");
    state.pageSize = v === "all" ? "all" : v === "20" ? 20 : 10;
    state.page = 1;
    void loadUsers();
  });
  el("users-prev").addEventListener("click", () => {
    state.page -= 1;
    void loadUsers();
  });
  el("users-next").addEventListener("click", () => {
    state.page += 1;
    void loadUsers();
  });
  el("user-edit-form").addEventListener("submit", (e) => {
    e.preventDefault();
    void saveProfile();
  });
  el("edit-user-cancel").addEventListener("click", closeDialog);
  el("user-edit-dialog").addEventListener("cancel", () => {
    state.editing = null;
  });
  // A pull that brought users redraws the list only while System Settings is open.
  onUsersPulled(() => {
    if (!el("screen-settings").hidden) void loadUsers();
  });
}

registerInit(wire);
registerLoad("settings", "users", loadUsers);
