// Page start-up. The login card stays inert until the sequence has finished.
import { appVersion } from "../data/shell";

export async function startApp(): Promise<void> {
  const versionLine = document.getElementById("app-version");
  try {
    const v = await appVersion();
    if (versionLine) versionLine.textContent = "v" + v;
  } catch (e) {
    console.error("Could not load app version", e);
  }
  document.body.dataset.ready = "true";
}
