// The scan worker: one complete scan in the `--scan-worker` child process.
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/thread_pool.h"
#include "imaging/imaging.h"
#include "ocr/ocr.h"
#include "scanner/engine.h"
#include "scanner/lock.h"
#include "scanner/pdf.h"
#include "scanner/rules.h"
#include "scanner/scanner.h"
#include "scanner/worker.h"

namespace corvane::scanner {
namespace fs = std::filesystem;

namespace {

const char kBusy[] = "A scan is already in progress. Please wait for it to complete.";
const char kNoPages[] =
    "Scanning timed out or no documents were detected across any scanner input source (duplex, feeder, or glassbed).";
const char kAllBlank[] = "Scan failed: All scanned pages were completely blank.";

// On Linux the engine reaches every scanner through SANE.
const char* const kDrivers[] = {"sane"};
const char* const kSources[] = {"duplex", "feeder", "glass"};

long long epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Nanoseconds since the epoch, strictly increasing within the process so
// concurrent checks never pick the same temporary name.
long long unique_epoch_ns() {
  static std::atomic<long long> last{0};
  long long now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  long long prev = last.load();
  long long next = 0;
  do {
    next = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  return next;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::string read_quietly(const fs::path& p) {
  auto text = read_whole_file(p);
  return text ? std::move(*text) : std::string();
}

void echo_engine_output(const std::string& text) {
  // The engine's own messages go to standard output as progress lines; on
  // standard error they would be mistaken for the worker's answer.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) print_line("engine: " + text.substr(start, end - start));
    start = end + 1;
  }
}

std::vector<fs::path> list_page_files(const fs::path& dir) {
  std::vector<fs::path> pages;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    if (is_page_image_name(it->path().filename().string())) pages.push_back(it->path());
  }
  return pages;
}

// Oldest first; equal times keep the listing's order. Each time is read once.
void sort_by_modification_time(std::vector<fs::path>& pages) {
  std::vector<std::pair<fs::file_time_type, fs::path>> keyed;
  for (auto& p : pages) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    if (ec) t = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    keyed.emplace_back(t, std::move(p));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  pages.clear();
  for (auto& k : keyed) pages.push_back(std::move(k.second));
}

// Pixel size of an image file from its header, without decoding the pixels.
std::optional<PixelSize> image_size(const fs::path& p) {
  auto info = imaging::probe_file(p);
  if (!info) return std::nullopt;
  return PixelSize{static_cast<std::uint32_t>(info->width), static_cast<std::uint32_t>(info->height)};
}

Result<std::string> assemble(const std::vector<PreparedPage>& prepared, PdfPage first_page, const fs::path& out_dir,
                             const ScannerLog& log) {
  std::vector<PdfPage> doc_pages;
  std::vector<std::string> single_pages;
  std::vector<std::string> words;
  fs::path preview = out_dir / "document_preview.jpg";
  for (std::size_t k = 0; k < prepared.size(); ++k) {
    const PreparedPage& page = prepared[k];
    std::size_t n = k + 1;
    PdfPage pdf_page = n == 1 ? first_page : PdfPage{page.width_mm, page.height_mm, {}};
    if (n > 1 && page.jpeg_bytes.empty()) {
      // An unreadable later page has no size of its own; a zero-sized page
      // would make the PDF unreadable, so it gets the first page's fallback.
      pdf_page.width_mm = 210;
      pdf_page.height_mm = 297;
    }
    if (!page.jpeg_bytes.empty()) {
      pdf_page.jpeg = page.jpeg_bytes;
      PdfPage single{page.width_mm, page.height_mm, page.jpeg_bytes};
      if (n == 1) {
        single.width_mm = first_page.width_mm;
        single.height_mm = first_page.height_mm;
      }
      auto single_pdf = build_pdf("Single Page", {single});
      fs::path single_path = out_dir / ("page_" + std::to_string(n) + ".pdf");
      // A page PDF that could not be built or written is left out of the
      // list; the e-mail of single pages then simply lacks it.
      if (!single_pdf) {
        log("Could not build " + single_path.filename().string() + ": " + single_pdf.error());
      } else if (auto w = write_whole_file(single_path, *single_pdf); !w) {
        log("Could not write " + single_path.string() + ": " + w.error());
      } else {
        single_pages.push_back(single_path.string());
      }
    }
    doc_pages.push_back(std::move(pdf_page));
    words.push_back(page.words_json);
    if (n == 1) {
      std::error_code ec;
      fs::copy_file(page.jpeg_path, preview, fs::copy_options::overwrite_existing, ec);
    }
    remove_quietly(page.jpeg_path);
  }

  // Written under a temporary name and renamed, so a file called
  // document.pdf is always whole even when the worker is killed mid-write.
  fs::path pdf_path = out_dir / "document.pdf";
  fs::path pdf_partial = out_dir / "document.pdf.partial";
  auto pdf = build_pdf("Zelvan Scan Document", doc_pages);
  if (!pdf) return err("Could not save PDF file: " + pdf.error());
  std::FILE* f = std::fopen(pdf_partial.c_str(), "wb");
  if (f == nullptr) return err("Could not create PDF file: " + os_error_text(errno));
  bool wrote = std::fwrite(pdf->data(), 1, pdf->size(), f) == pdf->size();
  int saved = errno;
  if (std::fclose(f) != 0 && wrote) {
    wrote = false;
    saved = errno;
  }
  if (wrote && std::rename(pdf_partial.c_str(), pdf_path.c_str()) != 0) {
    wrote = false;
    saved = errno;
  }
  if (!wrote) {
    remove_quietly(pdf_partial);
    return err("Could not save PDF file: " + os_error_text(saved));
  }

  std::string json_text = "[";
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (k > 0) json_text += ",";
    json_text += words[k];
  }
  json_text += "]";
  fs::path json_path = out_dir / "document.json";
  std::string json_name = json_path.string();
  if (auto w = write_whole_file(json_path, json_text); !w) {
    // The scan itself succeeded; only the word file is missing, and the
    // result must not point at a file that is not there.
    log("Could not write " + json_name + ": " + w.error());
    json_name.clear();
  }

  nlohmann::ordered_json result;
  result["json"] = json_name;
  result["pdf"] = pdf_path.string();
  result["preview"] = preview.string();
  result["single_pages"] = single_pages;
  return result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Runs the engine and, while it runs, hands the page files it has written so
// far to the feed, so that pages are checked and prepared as they arrive.
Result<ProcessOutput> run_engine_feeding(const fs::path& engine, const std::vector<std::string>& args,
                                         const fs::path& raw, PageFeed& feed) {
  std::promise<Result<ProcessOutput>> done;
  auto finished = done.get_future();
  std::thread runner([&] {
    try {
      done.set_value(run_process(engine, args));
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  while (finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    try {
      feed.poll(list_page_files(raw));
    } catch (...) {
      // A look that failed is repeated at the next one; finish() sees every page.
    }
  }
  runner.join();
  return finished.get();
}

Result<std::string> scan_procedure(const std::string& device, const fs::path& temp_dir, const ScanOptions& options,
                                   const ScannerLog& log) {
  fs::path out_dir = temp_dir / ("larchet_wms_scan_" + std::to_string(epoch_ms()));
  std::error_code ec;
  if (!fs::is_directory(out_dir, ec)) {
    fs::create_directories(out_dir, ec);
    if (ec) return err(os_error_text(ec.value()));
  }
  fs::path raw = out_dir / "raw_scans";
  fs::create_directories(raw, ec);
  for (fs::directory_iterator it(raw, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_cleanup_name(it->path().filename().string())) remove_quietly(it->path());
  }

  auto engine = ensure_scan_engine(options.self_exe, engine_location(options.data_dir, temp_dir), log);
  if (!engine) return engine.take_error();

  std::vector<fs::path> pages;
  PageFeed feed(out_dir);
  for (const char* driver : kDrivers) {
    for (const char* source : kSources) {
      log(std::string("Initiating NAPS2 background scan with driver: ") + driver + ", source: " + source + "...");
      std::vector<std::string> args = {"-o",          (raw / "scan-$(n).png").string(),
                                       "--noprofile", "--driver",
                                       driver,        "--device",
                                       device,        "--source",
                                       source,        "--pagesize",
                                       "a4",          "--dpi",
                                       "300",         "--bitdepth",
                                       "color",       "--deskew"};
      auto run = run_engine_feeding(*engine, args, raw, feed);
      if (!run) return err("Failed to start NAPS2: " + run.error());
      log("Waiting for NAPS2 to finish scanning...");
      echo_engine_output(run->out);
      echo_engine_output(run->err);
      log("NAPS2 scan complete.");
      pages = list_page_files(raw);
      if (pages.empty()) {
        log(std::string("Scan failed or no documents found using driver: ") + driver + ", source: " + source +
            ". Trying next...");
        continue;
      }
      log(std::string("Scan successful using driver: ") + driver + ", source: " + source);
      break;
    }
    if (!pages.empty()) break;
  }
  if (pages.empty()) {
    log("Scanning timed out or no documents were detected across any scanner input source.");
    return err(kNoPages);
  }
  log("Found " + std::to_string(pages.size()) + " final image files to process.");
  sort_by_modification_time(pages);

  PageRun run = feed.finish(pages, out_dir);
  if (!run.any_kept) return err(kAllBlank);
  PdfPage first_page{210, 297, {}};
  if (run.first_kept_size) {
    PixelSize s = reduced_size(run.first_kept_size->width, run.first_kept_size->height);
    first_page = PdfPage{pixels_to_mm(s.width), pixels_to_mm(s.height), {}};
  }
  auto result = assemble(run.prepared, first_page, out_dir, log);
  if (result) return cover::with_routing(*result, run.prepared, out_dir, log);
  return result;
}

}  // namespace

namespace {

// The line that gives a page's blank-page figures, either way.
std::string blank_page_line(const fs::path& path, double std_dev, std::size_t alnum, bool blank) {
  const std::string figures = "(std_dev = " + two_decimals(std_dev) + ", alnum = " + std::to_string(alnum) + "): ";
  return (blank ? "Detected blank page " : "Page has content ") + figures + quoted_path(path.string());
}

}  // namespace

bool blank_page_decision(const fs::path& path, double std_dev, std::size_t alnum) {
  const bool blank = is_blank_page(alnum, std_dev);
  print_line(blank_page_line(path, std_dev, alnum, blank));
  return blank;
}

namespace {

// Where a page's check and its preparation share work. The page image is
// decoded once; the recognitions read the images they are given, or the
// JPEG bytes just encoded, instead of reading back the files written from
// them: the same pixels, so the same words and decisions. The recognitions
// a page may need run at the same time, on as many engines as are free:
// each is started before the decision that tells whether it is needed, and
// an unneeded one is simply not used. The decisions stay those of the steps
// taken one after another.

// Engines the worker recognises with at once. An engine with the 300-dpi
// page it reads holds about 50 MB, so this bounds the worker's memory
// whatever the core count; three engines keep pace with a feeder at 20 pages
// a minute and finish a batch's last page in about the time of one page's
// longest recognition.
constexpr unsigned kEnginesAtOnce = 3;
// Pages decoded and in work at once. A page gives the engines up to three
// readings side by side, so two pages keep three engines busy, and each
// further page would hold its grey image while it waits for one.
constexpr unsigned kPagesAtOnce = 2;

// The full-size stages of a page (decoding it, the reduction and the turned
// copy; decoding a JPEG made from it) hold page-sized images for a moment;
// one stage at a time runs, so pages in work together do not hold them all
// at once. They are short beside the recognitions that follow.
std::mutex g_full_size_m;

// Recognition of a JPEG the worker made, as ocr_encoded_with_angle gives
// it: the JPEG is decoded to grey in a full-size stage, and only the grey
// page is kept while it is read.
Result<ocr::AngleResult> read_jpeg(const std::string& jpeg) {
  std::optional<imaging::Image> grey;
  {
    std::lock_guard<std::mutex> l(g_full_size_m);
    auto g = imaging::decode_jpeg_grey(jpeg);
    if (g) grey = std::move(*g);
  }
  // Anything unusual takes the path whose errors the steps report.
  if (!grey) return ocr::ocr_encoded_with_angle(jpeg, ocr::TextAngle::kSkip);
  return ocr::ocr_decoded_with_angle(*grey, ocr::TextAngle::kSkip);
}

// The lines a page's check prints, held until the page's result is taken,
// so that work on a page file that was then rewritten prints nothing.
using Lines = std::vector<std::string>;

void print_lines(const Lines& lines) {
  for (const auto& l : lines) print_line(l);
}

// The blank-page rule on the page's first recognition (`u` letters and
// digits), with the line that gives its figures either way, held with the
// page's other lines; the step-by-step reference logs the same line.
bool says_blank(const fs::path& path, double std_dev, std::size_t u, Lines& lines) {
  const bool blank = is_blank_page(u, std_dev);
  lines.push_back(blank_page_line(path, std_dev, u, blank));
  return blank;
}

// One page's check and, for a kept page, its preparation up to the point
// where its index among the kept pages is needed.
struct PageWork {
  PageCheck check;
  std::optional<PixelSize> size;    // from the image file's header
  bool prepared = true;             // false: the preparation ended abnormally and the page is left out
  bool made = false;                // turned, converted and reduced (else an empty page; the image stays)
  std::optional<std::string> jpeg;  // the compressed JPEG, when it could be encoded
  std::string words_json = "[]";
  std::uint32_t width = 0, height = 0;
  std::optional<cover::PageCode> code;
  Lines lines;  // what the check prints
};

// The preparation up to the JPEG and its words, in memory: the image work
// (prepare_reduced), then the recognition of the JPEG it made (read_reduced).
void prepare_reduced_from(const imaging::Image& source, PageWork& w);
void prepare_reduced(imaging::Image image, bool upside_down, PageWork& w);
void read_reduced(PageWork& w);

void prepare_reduced(imaging::Image image, bool upside_down, PageWork& w) {
  if (upside_down) {
    auto turned = imaging::rotate_quarter(image, 180);
    if (!turned) return;
    image = std::move(*turned);
  }
  prepare_reduced_from(image, w);
}

// The same for an upright image the caller keeps. A flat RGB image is
// reduced straight from its own pixels, which are what the conversion to RGB
// would give.
void prepare_reduced_from(const imaging::Image& source, PageWork& w) {
  imaging::Image converted;
  const imaging::Image* rgb = &source;
  if (!(imaging::is_flat(source) && source.depth() == 32)) {
    auto c = imaging::to_rgb(source);
    if (!c) return;
    converted = std::move(*c);
    rgb = &converted;
  }
  imaging::Image smaller;
  const imaging::Image* image = rgb;
  PixelSize size = reduced_size(static_cast<std::uint32_t>(rgb->width()), static_cast<std::uint32_t>(rgb->height()));
  if (size.width != static_cast<std::uint32_t>(rgb->width())) {
    auto resized = imaging::resize(*rgb, static_cast<int>(size.width), static_cast<int>(size.height));
    if (!resized) return;
    smaller = std::move(*resized);
    image = &smaller;
  }
  w.made = true;
  w.code = cover::read_page_code(*image);
  w.width = static_cast<std::uint32_t>(image->width());
  w.height = static_cast<std::uint32_t>(image->height());
  auto jpeg = imaging::encode_jpeg(*image, 70);
  if (!jpeg) return;
  w.jpeg = std::move(*jpeg);
}

void read_reduced(PageWork& w) {
  if (!w.jpeg) return;
  auto words = read_jpeg(*w.jpeg);
  if (words) w.words_json = words->words_json;
}

// The page image flattened once (alpha and colour maps removed, as each step
// would otherwise do for itself) and converted to grey once for the steps
// that read grey levels. `grey` may be empty when the conversion failed; the
// steps then convert for themselves and fail as they would have.
struct DecodedPage {
  imaging::Image image;
  imaging::Image grey;
  const imaging::Image& for_grey() const { return grey.empty() ? image : grey; }
};

std::optional<DecodedPage> decode_page(std::string_view bytes) {
  auto decoded = imaging::decode_memory(bytes);
  if (!decoded) return std::nullopt;
  auto flat = imaging::flatten(std::move(*decoded));
  if (!flat) return std::nullopt;
  DecodedPage page;
  page.image = std::move(*flat);
  auto grey = imaging::to_grey(page.image);
  if (grey) page.grey = std::move(*grey);
  return page;
}

// The rotation test's recognition of the page turned 180 degrees, encoded
// as the JPEG the steps write: written beside the other temporary files and
// removed again, as the steps do. `written` is false when the copy could not
// be made or written, which leaves the page upright.
struct TurnedReading {
  bool written = false;
  Result<ocr::AngleResult> result{err("not read")};
};

TurnedReading read_turned(const std::optional<std::string>& jpeg, const fs::path& scratch_dir) {
  TurnedReading t;
  if (!jpeg) return t;
  fs::path rotated_path = scratch_dir / ("temp_rotated_" + std::to_string(unique_epoch_ns()) + ".jpg");
  if (!write_whole_file(rotated_path, *jpeg)) return t;  // it leaves no partial file behind
  t.written = true;
  t.result = read_jpeg(*jpeg);
  remove_quietly(rotated_path);
  return t;
}

// The whole check and preparation of one page whose bytes are read. Runs on
// its own thread; the recognitions run on threads of their own and wait for
// a free engine.
// The preparation of a page found upside down. Rare, so the page is decoded
// again from its bytes rather than kept at full size while it was judged.
PageWork prepare_turned(const std::string& bytes) {
  PageWork w;
  try {
    std::unique_lock<std::mutex> full_size(g_full_size_m);
    auto again = decode_page(bytes);
    if (again) prepare_reduced(std::move(again->image), true, w);
    again.reset();
    full_size.unlock();
    read_reduced(w);
  } catch (...) {
    w.prepared = false;
  }
  return w;
}

// The preparation's results (one of the two the check chose) moved into the
// page's work; its check and lines stay the page's own.
void take_preparation(PageWork& w, PageWork&& from) {
  w.prepared = from.prepared;
  w.made = from.made;
  w.jpeg = std::move(from.jpeg);
  w.words_json = std::move(from.words_json);
  w.width = from.width;
  w.height = from.height;
  w.code = std::move(from.code);
}

void work_on_bytes(const fs::path& path, const std::string& bytes, const fs::path& scratch_dir, PageWork& w) {
  std::unique_lock<std::mutex> full_size(g_full_size_m);
  std::optional<DecodedPage> page;
  try {
    page = decode_page(bytes);
  } catch (...) {
    page.reset();
  }
  // An unreadable image counts as an upright page with content, and is not prepared.
  if (!page) return;

  std::future<Result<ocr::AngleResult>> original;
  std::future<Result<double>> angle;
  std::future<TurnedReading> turned;
  std::future<PageWork> upright;
  std::future<PageWork> turned_page;
  try {
    auto deviation = imaging::grey_std_dev(page->for_grey());
    const double std_dev = deviation ? *deviation : 0.0;
    const imaging::Image& grey = page->for_grey();
    original =
        std::async(std::launch::async, [&grey] { return ocr::ocr_decoded_with_angle(grey, ocr::TextAngle::kSkip); });
    angle = std::async(std::launch::async, [&grey] { return ocr::detect_text_angle(grey); });

    // The page prepared upright and the turned copy as the rotation test
    // encodes it, both made now so the full-size image can go: the
    // reduction first, then the image is turned in place for the copy.
    PageWork reduced;
    const bool has_parent = path.has_parent_path();
    std::optional<std::string> turned_jpeg;
    try {
      if (has_parent) {
        prepare_reduced_from(page->image, reduced);
        if (imaging::turn_half_in_place(page->image)) {
          auto jpeg = imaging::encode_jpeg(page->image, 90);
          if (jpeg) turned_jpeg = std::move(*jpeg);
        }
        page->image = imaging::Image();
      } else {
        prepare_reduced(std::move(page->image), false, reduced);
      }
    } catch (...) {
      reduced.prepared = false;
    }
    full_size.unlock();
    // The rotation test and the upright page's words are needed unless
    // orientation detection says upside down, so they start once it has
    // answered, beside the first recognition; a turned page starts its own
    // preparation then instead.
    bool readings_started = false;
    auto start_readings = [&] {
      if (readings_started) return;
      readings_started = true;
      turned = std::async(std::launch::async,
                          [jpeg = std::move(turned_jpeg), scratch_dir] { return read_turned(jpeg, scratch_dir); });
      upright = std::async(std::launch::async, [u = std::move(reduced)]() mutable {
        try {
          read_reduced(u);
        } catch (...) {
          u.prepared = false;
        }
        return std::move(u);
      });
    };
    auto detected = angle.get();
    if (detected && angle_says_upside_down(*detected)) {
      turned_page = std::async(std::launch::async, [&bytes] { return prepare_turned(bytes); });
    } else {
      start_readings();
    }

    auto first = original.get();
    std::string text;
    if (first) {
      text = first->text;
    } else {
      w.lines.push_back("Warning: OCR on original image failed: " + first.error());
    }
    const std::size_t u = count_alnum(text);
    page->grey = imaging::Image();
    if (says_blank(path, std_dev, u, w.lines)) {
      w.check = {false, true};
      return;  // the other readings finish unused
    }
    // A failed recognition answers no angle, as ocr_image_with_angle does.
    const double degrees = first && detected ? *detected : 0.0;
    if (angle_says_upside_down(degrees)) {
      w.lines.push_back("Detected upside-down orientation via TextAngle (" + shortest_number(degrees) + " degrees).");
      w.check = {true, false};
    } else if (has_parent) {
      // Running already, unless detection said upside down and a failed
      // first recognition set its answer aside.
      start_readings();
      TurnedReading t = turned.get();
      if (t.written) {
        std::string rotated_text;
        if (t.result) {
          rotated_text = t.result->text;
        } else {
          w.lines.push_back("Warning: OCR on rotated image failed: " + t.result.error());
        }
        const std::size_t r = count_alnum(rotated_text);
        w.lines.push_back("Orientation check for " + path.string() + ": original alnum = " + std::to_string(u) +
                          ", rotated alnum = " + std::to_string(r));
        w.check = {rotation_says_upside_down(u, r), false};
      }
    }
  } catch (...) {
    if (full_size.owns_lock()) full_size.unlock();
    w.check = PageCheck{};
  }

  try {
    take_preparation(
        w, w.check.upside_down ? (turned_page.valid() ? turned_page.get() : prepare_turned(bytes)) : upright.get());
  } catch (...) {
    w.prepared = false;
  }
}

// The rest of the preparation, once the page's index is known: the JPEG is
// written under its name and the page image deleted.
PreparedPage finish_page(const fs::path& image_path, PageWork& w, const fs::path& out_dir, std::size_t index) {
  PreparedPage page;
  page.jpeg_path = out_dir / ("compressed_page_" + std::to_string(index) + ".jpg");
  if (!w.made) return page;  // the page image stays, as an unreadable one does
  if (w.jpeg && write_whole_file(page.jpeg_path, *w.jpeg)) {
    page.jpeg_bytes = std::move(*w.jpeg);
    page.words_json = std::move(w.words_json);
  } else {
    // Whatever the file holds now is what the page is made of.
    page.jpeg_bytes = read_quietly(page.jpeg_path);
    auto words = ocr::ocr_image_with_angle(page.jpeg_path, ocr::TextAngle::kSkip);
    if (words) page.words_json = words->words_json;
  }
  remove_quietly(image_path);
  page.width = w.width;
  page.height = w.height;
  page.width_mm = pixels_to_mm(page.width);
  page.height_mm = pixels_to_mm(page.height);
  page.code = std::move(w.code);
  return page;
}

std::optional<FileStamp> stamp_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileStamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return s;
}

}  // namespace

unsigned worker_thread_count(std::size_t pages) {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::clamp<std::size_t>(pages, 1, cores));
}

bool page_file_complete(std::string_view head, std::string_view tail, std::uint64_t size) {
  auto starts = [&head](std::string_view sig) { return head.substr(0, sig.size()) == sig; };
  auto ends = [&tail](std::string_view sig) {
    return tail.size() >= sig.size() && tail.substr(tail.size() - sig.size()) == sig;
  };
  if (starts("\x89PNG\r\n\x1a\n")) {
    // The IEND chunk: zero length, its type and its fixed checksum.
    return ends(std::string_view("\0\0\0\0IEND\xae\x42\x60\x82", 12));
  }
  if (starts("\xff\xd8\xff")) return ends("\xff\xd9");
  if (starts("BM") && head.size() >= 6) {
    const auto b = [&head](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(head[i])); };
    return (b(2) | b(3) << 8 | b(4) << 16 | b(5) << 24) == size;
  }
  return false;  // any other kind is judged only once the engine has ended
}

struct PageFeed::Item {
  fs::path path;
  FileStamp stamp;
  std::thread thread;
  PageWork work;
  bool abandoned = false;  // the file changed while it was being read
};

PageFeed::PageFeed(fs::path scratch_dir)
    : scratch_dir_(std::move(scratch_dir)), slots_(static_cast<std::ptrdiff_t>(worker_thread_count(kPagesAtOnce))) {
  ocr::limit_engines(kEnginesAtOnce);
}

PageFeed::~PageFeed() {
  for (auto& item : items_) {
    if (item->thread.joinable()) item->thread.join();
  }
}

PageFeed::Item* PageFeed::start(const fs::path& path, bool engine_running) {
  auto stamp = stamp_of(path);
  if (!stamp) return nullptr;
  auto item = std::make_unique<Item>();
  item->path = path;
  item->stamp = *stamp;
  Item* it = item.get();
  items_.push_back(std::move(item));
  it->thread = std::thread([this, it, engine_running] {
    slots_.acquire();
    try {
      it->work.size = image_size(it->path);
      auto bytes = imaging::read_file(it->path);
      // Read while the engine runs, the file must still be the version seen.
      if (engine_running && stamp_of(it->path) != std::optional<FileStamp>(it->stamp)) {
        it->abandoned = true;
      } else {
        work_on_bytes(it->path, bytes ? *bytes : std::string(), scratch_dir_, it->work);
      }
    } catch (...) {
      it->work.prepared = false;
    }
    slots_.release();
  });
  return it;
}

PageFeed::Item* PageFeed::find(const fs::path& path, const FileStamp& stamp) {
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if ((*it)->path == path && (*it)->stamp == stamp) return it->get();
  }
  return nullptr;
}

void PageFeed::poll(const std::vector<fs::path>& listed) {
  for (const auto& p : listed) {
    auto stamp = stamp_of(p);
    if (!stamp) continue;
    bool known = false;
    for (const auto& item : items_) {
      if (item->path == p && item->stamp == *stamp) known = true;
    }
    if (known) continue;
    // A page is started once it is whole and has stayed the same over one
    // look: a file still being written is left for a later look.
    auto& seen = seen_[p.string()];
    if (!(seen == *stamp)) {
      seen = *stamp;
      continue;
    }
    std::ifstream in(p, std::ios::binary);
    std::string head(16, '\0'), tail(16, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
    in.clear();
    const auto size = static_cast<std::uint64_t>(stamp->size);
    const std::uint64_t tail_at = size > tail.size() ? size - tail.size() : 0;
    in.seekg(static_cast<std::streamoff>(tail_at));
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    tail.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
    if (!page_file_complete(head, tail, size)) continue;
    start(p, true);
  }
}

PageRun PageFeed::finish(const std::vector<fs::path>& pages, const fs::path& out_dir) {
  // Every page in its final version: work started on that version is used,
  // anything else is started now.
  // A page gone from the folder gets no work, and counts as unreadable.
  std::vector<Item*> chosen;
  for (const auto& p : pages) {
    auto stamp = stamp_of(p);
    Item* item = stamp ? find(p, *stamp) : nullptr;
    chosen.push_back(item != nullptr ? item : start(p, false));
  }
  PageRun run;
  std::size_t kept = 0;
  for (std::size_t k = 0; k < pages.size(); ++k) {
    PageWork empty;
    Item* item = chosen[k];
    if (item != nullptr && item->thread.joinable()) item->thread.join();
    if (item != nullptr && item->abandoned) {
      // Read while it changed, though it is now as it was first seen.
      item = start(pages[k], false);
      if (item != nullptr) item->thread.join();
    }
    PageWork& w = item != nullptr ? item->work : empty;
    if (item == nullptr) w.size = std::nullopt;
    print_lines(w.lines);
    run.checks.push_back(w.check);
    if (w.check.blank) continue;
    if (!run.any_kept) {
      run.any_kept = true;
      run.first_kept_size = w.size;
    }
    std::size_t index = kept++;
    if (!w.prepared) continue;
    try {
      run.prepared.push_back(finish_page(pages[k], w, out_dir, index));
    } catch (...) {
      // A page whose preparation failed outright is left out of the document.
    }
  }
  return run;
}

PageRun check_and_prepare_pages(const std::vector<fs::path>& pages, const fs::path& out_dir) {
  // Each page is checked and prepared on a thread of its own, a few pages at
  // a time; a page's decoded image lives only while its own thread works on
  // it. Numbering, naming and deleting follow in page order, since a page's
  // index depends on every earlier check.
  PageFeed feed(out_dir);
  return feed.finish(pages, out_dir);
}

Result<std::string> run_scan_worker(const std::string& device_name, const ScanOptions& options) {
  // Page-sized buffers come and go by the dozen on several threads. Mapped
  // on their own and unmapped when freed, they leave the worker's memory as
  // soon as they are done with; kept in the allocator's per-thread arenas,
  // each thread would hold on to the largest it ever had.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  auto temp = user_temp_dir(options.tmpdir);
  if (!temp) return temp.take_error();
  std::error_code ec;
  fs::path temp_dir = fs::absolute(*temp, ec);
  if (ec) temp_dir = *temp;
  const ScannerLog log(temp_dir);
  auto lock = ScanLock::take(temp_dir / "corvane_scanner.lock");
  if (!lock) {
    // A full disk or a read-only folder must not read as someone else's scan.
    if (lock.error_kind() != ErrorKind::kBusy) return lock.take_error();
    log("Rejected scan request: A scan is already in progress.");
    return err(ErrorKind::kBusy, kBusy);
  }
  log("Starting scan worker for device: " + device_name);
  try {
    return scan_procedure(device_name, temp_dir, options, log);
  } catch (const std::exception& e) {
    return err(std::string("Scan failed: ") + e.what());
  }
  // The lock is released when `lock` goes out of scope, on every path.
}

int scan_worker_main(const std::string& device_name, const ScanOptions& options) {
  int status = write_worker_answer(run_scan_worker(device_name, options), stdout, stderr);
  // Fixed behaviour of the worker: it waits 250 ms after its answer before it
  // exits, whatever the parent does with the pipes.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  return status;
}

}  // namespace corvane::scanner
