// Pieces of the scan worker that tests and the benchmark reach directly.
// run_scan_worker (scanner.h) strings them together.
//
// They run inside the worker process: a PageFeed owns its page work and the
// threads it starts, and is driven from one thread (poll, then finish). Page
// checks never fail (an unreadable page counts as upright with content);
// preparation that cannot finish leaves the page out of the document.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/cover_sheet.h"
#include "scanner/rules.h"

namespace corvane::scanner {

struct PageCheck {
  bool upside_down = false;
  bool blank = false;
};

struct PreparedPage {
  std::filesystem::path jpeg_path;
  std::string jpeg_bytes;  // empty when the page image was unreadable
  std::uint32_t width = 0, height = 0;
  double width_mm = 0, height_mm = 0;
  std::string words_json = "[]";
  std::optional<cover::PageCode> code;  // the QR code found on the prepared image
};

// A kept page as compressed_page_{index}.jpg in the scan folder (turned when
// upside down, RGB, at most 1500 wide, quality 70) with its OCR words; the
// page image is deleted once it is done.
// Pages checked and prepared at once, for `pages` pages wanting work: one
// each, at most one per processor core. The worker asks it for its own cap
// of a few pages (each page in work holds its images and keeps an OCR
// engine busy), so a small machine works on no more pages than it has cores.
unsigned worker_thread_count(std::size_t pages);

// Every page checked and every kept page prepared, as the scan procedure
// does it: each page is decoded once, its recognitions run side by side,
// a few pages at a time; kept pages are numbered, written out and their
// page images deleted in page order. The decisions, files and words are
// those of the step-by-step reference (tests/cpp/scan_reference.h) taking
// each page's check and then its preparation, in page order.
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

// Whether a page file, of which the first bytes (`head`, up to 16), the last
// bytes (`tail`, up to 16) and the size are given, is whole: a PNG ends with
// its IEND chunk, a JPEG with its end-of-image marker, a BMP is as long as
// its header says. Any other kind counts as unfinished.
bool page_file_complete(std::string_view head, std::string_view tail, std::uint64_t size);

// What identifies one version of a page file: a file rewritten or replaced
// has another size, time or inode.
struct FileStamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = -1;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// Pages checked and prepared while the engine is still scanning: poll() is
// given the page files listed so far and starts work on each one that is
// whole and unchanged since the previous poll; finish() is given the final,
// ordered list once the engine has ended, redoes every page whose file
// changed after its work started (and starts those never seen), and then
// numbers, writes and deletes as check_and_prepare_pages does, with the same
// decisions, files, words and check lines (printed by finish, in page order).
// Temporary copies go to `scratch_dir`, never among the page files. The
// feed recognises on at most three engines at once (ocr::limit_engines, for
// the whole process): each holds about 50 MB with its page, which bounds
// the worker's memory whatever the core count.
class PageFeed {
 public:
  explicit PageFeed(std::filesystem::path scratch_dir);
  ~PageFeed();  // waits for work still running
  PageFeed(const PageFeed&) = delete;
  PageFeed& operator=(const PageFeed&) = delete;

  void poll(const std::vector<std::filesystem::path>& listed);
  // Page file versions whose work has started so far.
  std::size_t started() const { return items_.size(); }
  PageRun finish(const std::vector<std::filesystem::path>& pages, const std::filesystem::path& out_dir);

 private:
  struct Item;
  Item* start(const std::filesystem::path& path, bool engine_running);  // null when the file is gone
  Item* find(const std::filesystem::path& path, const FileStamp& stamp);

  std::filesystem::path scratch_dir_;
  std::counting_semaphore<64> slots_;
  std::vector<std::unique_ptr<Item>> items_;
  std::map<std::string, FileStamp> seen_;
};

}  // namespace corvane::scanner
