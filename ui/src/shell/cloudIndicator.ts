// The top bar's cloud indicator draws the data layer's reachability state;
// it never decides it.
import { CLOUD_LABELS, type CloudState, cloudState, onCloudState } from "../data/cloud";

function render(state: CloudState): void {
  const box = document.getElementById("cloud-status");
  const label = document.getElementById("cloud-label");
  if (!box || !label) return;
  box.dataset.state = state;
  label.textContent = CLOUD_LABELS[state];
}

/** Draws the current state and every later one. Called once at start-up. */
export function mountCloudIndicator(): void {
  render(cloudState());
  onCloudState(render);
}
