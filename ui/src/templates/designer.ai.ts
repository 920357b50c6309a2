// "🪄 Auto-Detect Fields (AI)": the field detection model reads the values on
// the sample, the sample's own recognised words say where they are, and a
// zone is placed around each value found.
import {
  drawnFieldsDebugText,
  fieldDetectionAlert,
  parseFieldDetectionReply,
  placeDetectedZones,
} from "../documents/detect.logic";
import { OPENAI_KEY_MISSING_ALERT, fieldDetectionFailedAlert } from "../documents/messages.logic";
import { cleanFieldDetectionReply, configuredKey } from "../documents/wire.logic";
import { documents } from "../documents/steps";
import { storedSecret } from "../data/secrets";
import { alertDialog } from "../shell/dialogs";
import { el } from "../shell/dom";
import { errorText } from "../data/errors";
import type { OcrPageResult } from "../documents/template.logic";
import * as L from "./designer.logic";
import { busyButton, designer, ids, sampleJpegUrl, update } from "./designer.view";
import { reportError } from "../data/diagnostics";

const BUTTON_TEXT = "🪄 Auto-Detect Fields (AI)";
const BUSY_TEXT = "🪄 Analyzing document...";

/** Debug files are a help for support, never a reason for the run to fail. */
async function saveDebugText(filename: string, text: string): Promise<void> {
  try {
    await documents.saveImage(filename, new TextEncoder().encode(text));
  } catch (e) {
    reportError(`Failed to save ${filename}:`, e);
  }
}

/** The sample as JPEG 0.9, saved for recognition; the Base64 goes to the model. */
async function recogniseSample(): Promise<{ jpegBase64: string; words: OcrPageResult["words"] }> {
  const jpegBase64 = sampleJpegUrl(0.9).split(",", 2)[1] ?? "";
  const bytes = Uint8Array.from(atob(jpegBase64), (c) => c.charCodeAt(0));
  const filePath = await documents.saveImage("ai_sample_scan.jpg", bytes);
  const page = await documents.recognise(filePath);
  return { jpegBase64, words: page.words };
}

function withoutZones(): void {
  const s = designer.canvas;
  update(L.withoutZones(s), { list: true });
}

export async function autoDetectFields(): Promise<void> {
  const button = el<HTMLButtonElement>(ids.ai);
  if (button.disabled) return;
  let key: string | null;
  try {
    key = configuredKey([{ value: await storedSecret("openai_api_key") }]);
  } catch (e) {
    await alertDialog(fieldDetectionFailedAlert(errorText(e)));
    return;
  }
  if (!key) {
    await alertDialog(OPENAI_KEY_MISSING_ALERT);
    return;
  }
  if (!designer.hasSample) {
    await alertDialog("Please load a sample image first.");
    return;
  }
  const done = busyButton(ids.ai);
  button.textContent = BUSY_TEXT;
  try {
    const { jpegBase64, words } = await recogniseSample();
    const text = await documents.detectFields(
      jpegBase64,
      key,
      words.map((w) => w.text),
    );
    await saveDebugText("ai_debug_response.txt", cleanFieldDetectionReply(text));
    const reply = parseFieldDetectionReply(text);
    el<HTMLInputElement>(ids.anchor).value = reply.anchorText;
    withoutZones();
    const placed = placeDetectedZones(reply.fields, words, Date.now());
    await saveDebugText("drawn_fields_debug.txt", drawnFieldsDebugText(placed));
    update({ ...designer.canvas, zones: placed }, { list: true });
    await alertDialog(fieldDetectionAlert(placed, reply.fields));
  } catch (e) {
    await alertDialog(fieldDetectionFailedAlert(errorText(e)));
  } finally {
    done();
    button.textContent = BUTTON_TEXT;
  }
}
