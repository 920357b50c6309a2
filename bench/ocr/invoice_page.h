// A realistic supplier invoice rendered with ImageMagick and DejaVu fonts at
// A4, 300 DPI: supplier header, invoice and order numbers, 15 line items and
// totals. The ground truth is the text that was drawn.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace corvane::bench {

struct InvoicePage {
  std::vector<std::string> lines;  // the drawn text, one entry per drawn string
  std::string invoice_number;
};

// Renders the page to `png` (2480 x 3508). Needs `convert` (imagemagick) and
// fonts-dejavu-core.
Result<InvoicePage> render_invoice(const std::filesystem::path& png);

// Words of the ground truth, split on white space.
std::vector<std::string> truth_words(const InvoicePage& page);

}  // namespace corvane::bench
