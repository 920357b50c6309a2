// The real steps of the document pipeline: the page's canvases for images,
// the backend for files, recognition and scanners, the web view's fetch for the
// AI services. Screens read documents through `documents`.
import { invoke, recognisePage, shellConfig } from "../data/bridge";
import { normalizeImageUrlWidth, normalizeImageWidth, pdfToImage, rotateImage } from "./imageprep";
import { DocumentPipeline, type DocumentSteps } from "./pipeline";

/** The command takes the file as a list of byte values; a plain loop builds it far faster than Array.from here. */
function byteList(bytes: Uint8Array): number[] {
  const out = new Array<number>(bytes.length);
  for (let i = 0; i < bytes.length; i++) out[i] = bytes[i];
  return out;
}

export const realSteps: DocumentSteps = {
  pdfToImage,
  normalizeImageWidth,
  normalizeImageUrlWidth,
  rotateImage,
  readBase64: (path) => invoke("read_file_base64", { path }),
  saveTemp: (filename, bytes) => invoke("save_temp_image", { filename, bytes: byteList(bytes) }),
  recognise: (path) => recognisePage(path),
  serviceUrls: async () => {
    const { geminiUrl, openaiUrl } = await shellConfig();
    return { geminiUrl, openaiUrl };
  },
  fetch: (url, init) => fetch(url, init),
  searchScanners: () => invoke("search_scanners"),
};

export const documents = new DocumentPipeline(realSteps);
