// Pieces of the scan worker that tests and the benchmark reach directly.
// run_scan_worker (scanner.h) strings them together.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "scanner/cover_sheet.h"
#include "scanner/rules.h"

namespace corvane::scanner {

struct PageCheck {
  bool upside_down = false;
  bool blank = false;
};

// The blank and orientation check of one page image. Writes its finding as
// one line on standard output. Never fails: an image that cannot be read, or
// a turned copy that cannot be written, counts as an upright page with content.
PageCheck check_orientation(const std::filesystem::path& image_path);

struct PreparedPage {
  std::filesystem::path jpeg_path;
  std::string jpeg_bytes;  // empty when the page image was unreadable
  std::uint32_t width = 0, height = 0;
  double width_mm = 0, height_mm = 0;
  std::string words_json = "[]";
  std::optional<cover::PageCode> code;  // the QR code found on the prepared image
};

// Turns one kept page into compressed_page_{index}.jpg in `out_dir` (turned
// when upside down, RGB, at most 1500 wide, quality 70) with its OCR words,
// and deletes the page image once done.
PreparedPage prepare_page(const std::filesystem::path& image_path, bool upside_down,
                          const std::filesystem::path& out_dir, std::size_t index);

// Threads used for page checks and preparation: one per page, at most one per
// processor core (each runs an OCR engine, which uses a core and ~100 MB).
unsigned worker_thread_count(std::size_t pages);

// Every page checked and every kept page prepared, as the scan procedure
// does it: each page is decoded once and its check and preparation run on
// one thread, pages in parallel on worker_thread_count threads; kept pages
// are numbered, written out and their page images deleted in page order.
// The decisions, files and words are those of check_orientation followed by
// prepare_page for each page in order.
struct PageRun {
  std::vector<PageCheck> checks;             // one per page, in page order
  std::vector<PreparedPage> prepared;        // one per kept page whose preparation ended normally
  std::optional<PixelSize> first_kept_size;  // pixel size of the first kept page's image, if readable
  bool any_kept = false;
};
PageRun check_and_prepare_pages(const std::vector<std::filesystem::path>& pages, const std::filesystem::path& out_dir);

// The blank-page rule on a page's first recognition (`alnum` letters and
// digits), writing the line that gives its figures either way; the worker and
// the tests' step-by-step reference log the same lines.
bool blank_page_decision(const std::filesystem::path& path, double std_dev, std::size_t alnum);

}  // namespace corvane::scanner
