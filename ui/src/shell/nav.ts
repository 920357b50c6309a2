// The sidebar and the seven screens: which buttons a user sees, which screen
// is open, and the loads that run when one opens.
import "./shell.css";
import { parsePermissions, shownTokens, TOKEN_ORDER, type Token } from "./nav.logic";
import { runLoads } from "./screens";

function button(token: Token): HTMLButtonElement | null {
  return document.getElementById("nav-" + token) as HTMLButtonElement | null;
}

function screen(token: Token): HTMLElement | null {
  return document.getElementById("screen-" + token);
}

/** The separator line above a button: only System Settings and Super Admin have one. */
function separator(token: Token): HTMLElement | null {
  return token === "settings" || token === "super" ? document.getElementById(`nav-${token}-sep`) : null;
}

function tokenOf(el: HTMLElement): Token | null {
  const t = el.id.replace(/^(nav|screen)-/, "");
  return (TOKEN_ORDER as readonly string[]).includes(t) ? (t as Token) : null;
}

/** Hides every screen and gives every button the inactive look. */
export function resetShell(): void {
  for (const t of TOKEN_ORDER) {
    const s = screen(t);
    if (s) s.hidden = true;
    const b = button(t);
    if (b) {
      b.classList.remove("active");
      b.removeAttribute("aria-current");
    }
  }
}

/** Opens one screen (active look on its button, blue; red for Super Admin), then runs that screen's loads. */
export async function showSection(btn: HTMLElement, scr: HTMLElement): Promise<void> {
  resetShell();
  scr.hidden = false;
  btn.classList.add("active");
  btn.setAttribute("aria-current", "page");
  const content = scr.closest(".content");
  if (content) content.scrollTop = 0;
  const token = tokenOf(scr);
  if (token) await runLoads(token);
}

/** Shows exactly the buttons whose tokens are present; with openFirst, opens the first shown screen. */
export async function applyPermissions(permissions: string, openFirst: boolean): Promise<void> {
  const list = parsePermissions(permissions);
  for (const t of TOKEN_ORDER) {
    const on = list.includes(t);
    const b = button(t);
    if (b) b.hidden = !on;
    const sep = separator(t);
    if (sep) sep.hidden = !on;
  }
  const first = shownTokens(list)[0];
  if (!openFirst || !first) return;
  const b = button(first);
  const s = screen(first);
  if (b && s) await showSection(b, s);
}

/** Sidebar clicks; wired once at start-up. */
export function wireSidebar(): void {
  for (const t of TOKEN_ORDER) {
    const b = button(t);
    const s = screen(t);
    if (b && s) b.addEventListener("click", () => void showSection(b, s));
  }
}
