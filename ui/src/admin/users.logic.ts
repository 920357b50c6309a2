// User administration rules that need neither the page nor the store. Pure.
import { DEFAULT_PERMISSIONS } from "../data/users";

export const ROLES_OFFERED = ["ADMIN", "MANAGER", "PICKER", "CONSULTANT"] as const;

/** The permission tokens a new account gets from its role. A CONSULTANT gets none and logs in with the default set. */
export function permissionsForRole(role: string): string {
  switch (role) {
    case "ADMIN":
    case "SUPER_ADMIN":
      return DEFAULT_PERMISSIONS;
    case "MANAGER":
      return "inbound,outbound,scanner,metrics";
    case "PICKER":
      return "inbound,outbound,scanner";
    default:
      return "";
  }
}

/** Six to eight decimal digits, nothing else. */
export function isValidPin(pin: string): boolean {
  return /^[0-9]{6,8}$/.test(pin);
}

/** The switches of the profile dialog, in their order; `super` has none, so saving drops it. */
export const PERMISSION_SWITCHES = [
  { token: "inbound", label: "📦 Inbound Receiving" },
  { token: "outbound", label: "🚚 Outbound Dispatch" },
  { token: "scanner", label: "📷 Scanner" },
  { token: "templates", label: "📄 OCR Templates" },
  { token: "metrics", label: "📊 Local Metrics" },
  { token: "settings", label: "⚙️ System Settings" },
] as const;

export type PageSize = 10 | 20 | "all";

export interface PageView {
  page: number;
  pageCount: number;
  /** 1-based positions of the first and last user shown; 0 and 0 when there is none. */
  first: number;
  last: number;
  start: number;
  end: number;
}

/** Page arithmetic of the user list: at least one page, the current page lowered to the page count. */
export function paginate(count: number, size: PageSize, requestedPage: number): PageView {
  const per = size === "all" ? Math.max(count, 1) : size;
  const pageCount = Math.max(1, Math.ceil(count / per));
  const page = Math.min(Math.max(1, requestedPage), pageCount);
  const start = (page - 1) * per;
  const end = Math.min(start + per, count);
  return { page, pageCount, start, end, first: count === 0 ? 0 : start + 1, last: end };
}

export function paginationText(view: PageView, count: number): string {
  return "Showing " + view.first + " to " + view.last + " of " + count + " Users";
}

interface Listed {
  role?: unknown;
  company_id?: unknown;
}

/** A super-administrator sees everyone; others see no super-administrator, and on a bound terminal only its own users. */
export function visibleUsers<T extends Listed>(
  rows: readonly T[],
  viewerRole: string | undefined,
  boundWarehouseId: string | null,
): T[] {
  if (viewerRole === "SUPER_ADMIN") return [...rows];
  return rows.filter((r) => r.role !== "SUPER_ADMIN" && (!boundWarehouseId || r.company_id === boundWarehouseId));
}

/** The company a new account belongs to when none is chosen. */
export function newUserCompany(chosen: string, boundWarehouseId: string | null): string {
  return chosen || boundWarehouseId || "comp-default";
}
