// The company lists: the user form's and the profile dialog's "Xero Profile",
// and the Xero organisation list of the inbound screen. One loader fills every
// <select data-company-list> on the page at once.
import { session } from "../data/session";
import { companiesByName } from "../data/repo/companies";
import { reportFailure } from "../shell/errorlog";
import { provideList, registerLoad } from "../shell/screens";

interface Company {
  id: string;
  name: string | null;
  warehouse_id: string | null;
}

function refill(list: HTMLSelectElement, companies: readonly Company[]): void {
  const keep = list.value;
  const none = document.createElement("option");
  none.value = "";
  none.textContent = "None / Default";
  const options = [none];
  for (const c of companies) {
    const o = document.createElement("option");
    o.value = c.id;
    o.textContent = c.name ?? "";
    options.push(o);
  }
  list.replaceChildren(...options);
  // A choice made before a refresh survives it while the company still exists.
  if (companies.some((c) => c.id === keep)) list.value = keep;
}

export async function loadCompanyDropdowns(): Promise<void> {
  try {
    let companies = await companiesByName<Company>();
    const wh = session.boundWarehouseId;
    if (wh) companies = companies.filter((c) => c.warehouse_id === wh);
    for (const list of document.querySelectorAll<HTMLSelectElement>("select[data-company-list]")) {
      refill(list, companies);
    }
  } catch (e) {
    reportFailure("Failed to load company dropdowns", e);
  }
}

registerLoad("settings", "companyLists", loadCompanyDropdowns);
// Opening the scanner station refreshes them too, between its recipients and its history.
registerLoad("scanner", "companyLists", loadCompanyDropdowns);
provideList("companyLists", loadCompanyDropdowns);
