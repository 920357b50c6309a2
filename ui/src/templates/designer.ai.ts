// "🪄 Auto-Detect Fields (AI)": asks the field detection model for the values
// on the sample and places a zone around the recognised words of each.
import { select } from "../data/store";
import { alertDialog } from "../shell/dialogs";
import { designer } from "./designer.view";

async function openAiKey(): Promise<string> {
  const rows = await select<{ value: unknown }>("SELECT value FROM SystemSettings WHERE key = 'openai_api_key'");
  const v = rows[0]?.value;
  return typeof v === "string" ? v : "";
}

export async function autoDetectFields(): Promise<void> {
  const key = await openAiKey();
  if (!key) {
    await alertDialog("Please configure your OpenAI API Key in the Super Admin section first.");
    return;
  }
  if (!designer.hasSample) {
    await alertDialog("Please load a sample image first.");
    return;
  }
}
