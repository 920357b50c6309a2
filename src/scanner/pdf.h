// PDF assembly on libharu: pages sized in millimetres, each showing one JPEG
// stored untouched (DCT) and filling the page.
//
// Pure: the PDF comes back as bytes and nothing is kept between calls, so
// any thread may build one. A page libharu refuses fails the whole PDF with
// its error text.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace corvane::scanner {

struct PdfPage {
  double width_mm = 0;
  double height_mm = 0;
  std::string jpeg;  // empty: the page stays empty
};

// The whole PDF file in memory. Error: libharu's reason, in words.
Result<std::string> build_pdf(const std::string& title, const std::vector<PdfPage>& pages);

}  // namespace corvane::scanner
