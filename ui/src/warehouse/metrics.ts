// "Local Metrics & Operations": read-only figures from this terminal's store.
import "./warehouse.css";
import { select } from "../data/store";
import { reportFailure } from "../shell/errorlog";
import { registerInit, registerLoad } from "../shell/screens";
import { alertTint, countOf, formatAlertTime, formatValuation } from "./metrics.logic";
import { cell, el, emptyRow, text } from "../shell/dom";

interface AlertRow {
  timestamp: string | null;
  user_id: string | null;
  entity_type: string | null;
  entity_id: string | null;
  details: string | null;
}

/** Each card is filled as its query returns; a failure stops the refresh where it happened. */
export async function refreshMetrics(): Promise<void> {
  try {
    const discrepancies = await select(
      "SELECT COUNT(*) as count FROM OrderItems WHERE quantity_expected > quantity_received",
    );
    el("metric-discrepancies").textContent = String(countOf(discrepancies));

    const dispatched = await select("SELECT COUNT(*) as count FROM MasterOrders WHERE status = 'DISPATCHED'");
    el("metric-dispatched").textContent = String(countOf(dispatched));

    const staged = await select<{ sum: number | null }>(
      "SELECT SUM(total_value_zar) as sum FROM MasterOrders WHERE status = 'STAGED'",
    );
    el("metric-valuation").textContent = formatValuation(staged[0]?.sum ?? 0);

    const alerts = await select<AlertRow>(
      "SELECT * FROM AuditLogs WHERE details LIKE '%DAMAGED%' OR details LIKE '%Discrepancies%' ORDER BY timestamp DESC LIMIT 20",
    );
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
