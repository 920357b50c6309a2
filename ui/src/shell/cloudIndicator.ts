// The top bar's cloud indicator draws the data layer's reachability state;
// it never decides it.
import { type IndicatorState, indicatorState, onCloudState } from "../data/cloud";

function render(state: IndicatorState): void {
  const box = document.getElementById("cloud-status");
  const label = document.getElementById("cloud-label");
  if (!box || !label) return;
  box.dataset.state = state.kind;
  label.textContent = state.label;
}

/** Draws the current state and every later one. Called once at start-up. */
export function mountCloudIndicator(): void {
  render(indicatorState());
  onCloudState(render);
}
