// PDF assembly on libharu: pages sized in millimetres, each showing one JPEG
// stored untouched (DCT) and filling the page.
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
