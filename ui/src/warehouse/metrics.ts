// "Local Metrics & Operations": read-only figures from this terminal's store.
import "./warehouse.css";
import { type AuditRow as AlertRow, recentAlerts } from "../data/audit";
import { countDiscrepancies, countDispatched, stagedValuation } from "../data/repo/orders";
import { reportFailure } from "../shell/errorlog";
import { registerInit, registerLoad } from "../shell/screens";
import { alertTint, countOf, formatAlertTime, formatValuation } from "./metrics.logic";
import { cell, el, emptyRow, text } from "../shell/dom";

/** Each card is filled as its query returns; a failure stops the refresh where it happened. */
export async function refreshMetrics(): Promise<void> {
  try {
    const discrepancies = await countDiscrepancies();
    el("metric-discrepancies").textContent = String(countOf(discrepancies));

    const dispatched = await countDispatched();
    el("metric-dispatched").textContent = String(countOf(dispatched));

    const staged = await stagedValuation();
    el("metric-valuation").textContent = formatValuation(staged[0]?.sum ?? 0);

    const alerts = await recentAlerts();
    drawAlerts(alerts);
  } catch (e) {
    reportFailure("Failed to load metrics:", e);
  }
}

function drawAlerts(alerts: AlertRow[]): void {
  const body = el("metrics-alerts");
  if (alerts.length === 0) {
    body.replaceChildren(emptyRow(4, "No recent alerts found."));
    return;
  }
  body.replaceChildren(
    ...alerts.slice(0, 20).map((a) => {
      const { tint, marker } = alertTint(a.details);
      const tr = document.createElement("tr");
      tr.className = `alert-row alert-${tint}`;
      const entity = document.createElement("td");
      const id = document.createElement("span");
      id.className = "entity-id mono";
      id.textContent = text(a.entity_id);
      entity.append(text(a.entity_type), document.createElement("br"), id);
      tr.append(
        cell(formatAlertTime(a.timestamp), "mono alert-time"),
        cell(text(a.user_id), "mono alert-user"),
        entity,
        cell(marker + " " + text(a.details), "alert-details"),
      );
      return tr;
    }),
  );
}

function init(): void {
  el("metrics-refresh-btn").addEventListener("click", () => void refreshMetrics());
}

registerInit(init);
registerLoad("metrics", "metrics", refreshMetrics);
