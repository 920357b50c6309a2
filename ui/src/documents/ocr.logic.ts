// What recognition answers mean: a page's words from the scan's document.json,
// the page that counts when nothing was read, and which of the four turns of
// a page was read best. Pure.
import type { OcrPageResult, OcrWord } from "./template.logic";

/** A recognised page: the decoded size and every word in recognition order. */
export type OcrPage = OcrPageResult;

/** What a recognition that found nothing (or answered nonsense) counts as. */
export function emptyPage(): OcrPage {
  return { width: 1000, height: 1000, words: [] };
}

/**
 * The attempt with the most words; on equal counts the earlier one. -1 when
 * no attempt found a word (the caller then keeps the unturned image).
 */
export function bestOrientation(pages: readonly OcrPage[]): number {
  let best = -1;
  let most = 0;
  pages.forEach((p, i) => {
    if (p.words.length > most) {
      most = p.words.length;
      best = i;
    }
  });
  return best;
}

/** The scan writes document.json beside document.pdf, one word list per page. */
export function documentJsonPath(pdfPath: string): string {
  const cut = pdfPath.lastIndexOf("/");
  return (cut >= 0 ? pdfPath.slice(0, cut + 1) : "") + "document.json";
}

/**
 * The words of one page from the parsed document.json. A page file is named
 * after its page number (page_{n}.pdf); a page that could not be prepared has
 * an entry in document.json but no file, so the position in the list of page
 * files is only the fallback.
 */
export function pageWordsFrom(document: unknown, pagePath: string, position: number): OcrWord[] {
  if (!Array.isArray(document)) return [];
  const m = /page_(\d+)\.pdf$/i.exec(pagePath);
  const index = m ? Number(m[1]) - 1 : position - 1;
  const words: unknown = document[index];
  if (!Array.isArray(words)) return [];
  return words.filter(
    (w): w is OcrWord =>
      w !== null &&
      typeof w === "object" &&
      typeof (w as OcrWord).text === "string" &&
      [(w as OcrWord).x, (w as OcrWord).y, (w as OcrWord).w, (w as OcrWord).h].every((n) => typeof n === "number"),
  );
}
