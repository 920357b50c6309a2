/*
 * Builds a whole PDF in memory with libharu. Each page is sized from millimetres and may be filled
 * with its JPEG. A handler on the caller's stack records the first library error, and that error
 * alone decides whether the saved bytes or an error text come back.
 */
#include "scanner/pdf.h"

#include <hpdf.h>

#include <cstdio>

#include "scanner/haru_stream.h"

namespace corvane::scanner {

namespace {

struct HaruError {
  HPDF_STATUS code = HPDF_OK;
  HPDF_STATUS detail = 0;
};

// Only the first error is kept, since later ones are usually consequences of it. The handler
// returns normally, so libharu calls keep going and the loop below is not cut short.
void on_haru_error(HPDF_STATUS code, HPDF_STATUS detail, void* user) {
  auto* e = static_cast<HaruError*>(user);
  if (e->code == HPDF_OK) {
    e->code = code;
    e->detail = detail;
  }
}

std::string haru_text(const HaruError& e) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "PDF writer error 0x%04X (detail %u)", static_cast<unsigned>(e.code),
                static_cast<unsigned>(e.detail));
  return buf;
}

// 72 points to the inch: 210 mm gives 595.28 pt and 297 mm gives 841.89 pt.
HPDF_REAL mm_to_points(double mm) { return static_cast<HPDF_REAL>(mm / 25.4 * 72.0); }

}  // namespace

Result<std::string> build_pdf(const std::string& title, const std::vector<PdfPage>& pages) {
  HaruError error;
  HPDF_Doc doc = HPDF_New(on_haru_error, &error);
  if (doc == nullptr) return err("PDF writer could not start");
  HPDF_SetInfoAttr(doc, HPDF_INFO_TITLE, title.c_str());
  for (const auto& p : pages) {
    HPDF_Page page = HPDF_AddPage(doc);
    // The page could not be added, so no further pages are tried; the handler's recorded code then
    // decides the result below.
    if (page == nullptr) break;
    HPDF_REAL w = mm_to_points(p.width_mm);
    HPDF_REAL h = mm_to_points(p.height_mm);
    HPDF_Page_SetWidth(page, w);
    HPDF_Page_SetHeight(page, h);
    if (!p.jpeg.empty()) {
      HPDF_Image image = HPDF_LoadJpegImageFromMem(doc, reinterpret_cast<const HPDF_BYTE*>(p.jpeg.data()),
                                                   static_cast<HPDF_UINT>(p.jpeg.size()));
      // At 300 DPI the image's own size in points is the page size, so it is
      // drawn 1:1 from the lower-left corner.
      if (image != nullptr) HPDF_Page_DrawImage(page, image, 0, 0, w, h);
    }
  }
  std::string bytes;
  if (error.code == HPDF_OK) bytes = haru_document_bytes(doc);
  HaruError result = error;
  HPDF_Free(doc);
  // An end-of-stream status is not counted as a failure; any other recorded code discards the
  // bytes.
  if (result.code != HPDF_OK && result.code != HPDF_STREAM_EOF) return err(haru_text(result));
  return bytes;
}

}  // namespace corvane::scanner
