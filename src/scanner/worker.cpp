// The scan worker: one complete scan in the `--scan-worker` child process.
#include <algorithm>
#include <atomic>
#include <chrono>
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

// Creates or replaces `p` with `bytes`. A file that could not be written in
// full is removed, so nothing half-written is left to be named.
Result<void> write_file(const fs::path& p, const std::string& bytes) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (f == nullptr) return err(ErrorKind::kIo, os_error_text(errno));
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  int saved = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    remove_quietly(p);
    return err(ErrorKind::kIo, os_error_text(saved));
  }
  return {};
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
      } else if (auto w = write_file(single_path, *single_pdf); !w) {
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
  if (auto w = write_file(json_path, json_text); !w) {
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
      auto run = run_process(*engine, args);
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

  PageRun run = check_and_prepare_pages(pages, out_dir);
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

bool blank_page_decision(const fs::path& path, double std_dev, std::size_t alnum) {
  const std::string figures = "(std_dev = " + two_decimals(std_dev) + ", alnum = " + std::to_string(alnum) + "): ";
  const bool blank = is_blank_page(alnum, std_dev);
  print_line((blank ? "Detected blank page " : "Page has content ") + figures + quoted_path(path.string()));
  return blank;
}

unsigned worker_thread_count(std::size_t pages) {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::clamp<std::size_t>(pages, 1, cores));
}

namespace {

// Where a page's check and its preparation share work. The page image is
// decoded once; the recognitions read the images they are given, or the
// JPEG bytes just encoded, instead of reading back the files written from
// them: the same pixels, so the same words and decisions.

bool says_blank(const fs::path& path, double std_dev, std::size_t u) { return blank_page_decision(path, std_dev, u); }

// The check on the decoded page. Orientation detection runs only for a page
// with content: a blank page never uses the angle.
PageCheck check_decoded(const fs::path& path, const imaging::Image& image) {
  auto deviation = imaging::grey_std_dev(image);
  double std_dev = deviation ? *deviation : 0.0;

  std::string text;
  auto original = ocr::ocr_decoded_with_angle(image, ocr::TextAngle::kSkip);
  if (original) {
    text = original->text;
  } else {
    print_line("Warning: OCR on original image failed: " + original.error());
  }
  std::size_t u = count_alnum(text);
  if (says_blank(path, std_dev, u)) return {false, true};

  // A failed recognition answers no angle, as ocr_image_with_angle does.
  double angle = 0;
  if (original) {
    auto detected = ocr::detect_text_angle(image);
    angle = detected ? *detected : 0.0;
  }
  if (angle_says_upside_down(angle)) {
    print_line("Detected upside-down orientation via TextAngle (" + shortest_number(angle) + " degrees).");
    return {true, false};
  }

  if (!path.has_parent_path()) return {};
  auto turned = imaging::rotate_quarter(image, 180);
  if (!turned) return {};
  fs::path rotated_path = path.parent_path() / ("temp_rotated_" + std::to_string(unique_epoch_ns()) + ".jpg");
  auto jpeg = imaging::encode_jpeg(*turned, 90);
  if (!jpeg || !write_file(rotated_path, *jpeg)) {
    remove_quietly(rotated_path);
    return {};
  }
  *turned = imaging::Image();  // the copy's memory is not needed while it is recognised
  std::string rotated_text;
  auto rotated = ocr::ocr_encoded_with_angle(*jpeg, ocr::TextAngle::kSkip);
  if (rotated) {
    rotated_text = rotated->text;
  } else {
    print_line("Warning: OCR on rotated image failed: " + rotated.error());
  }
  remove_quietly(rotated_path);
  std::size_t r = count_alnum(rotated_text);
  print_line("Orientation check for " + path.string() + ": original alnum = " + std::to_string(u) +
             ", rotated alnum = " + std::to_string(r));
  return {rotation_says_upside_down(u, r), false};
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
};

// The preparation up to the JPEG and its words, in memory.
void prepare_decoded(imaging::Image image, bool upside_down, PageWork& w) {
  if (upside_down) {
    auto turned = imaging::rotate_quarter(image, 180);
    if (!turned) return;
    image = std::move(*turned);
  }
  auto rgb = imaging::to_rgb(image);
  if (!rgb) return;
  image = std::move(*rgb);
  PixelSize size = reduced_size(static_cast<std::uint32_t>(image.width()), static_cast<std::uint32_t>(image.height()));
  if (size.width != static_cast<std::uint32_t>(image.width())) {
    auto smaller = imaging::resize(image, static_cast<int>(size.width), static_cast<int>(size.height));
    if (!smaller) return;
    image = std::move(*smaller);
  }
  w.made = true;
  w.code = cover::read_page_code(image);
  w.width = static_cast<std::uint32_t>(image.width());
  w.height = static_cast<std::uint32_t>(image.height());
  auto jpeg = imaging::encode_jpeg(image, 70);
  if (!jpeg) return;
  image = imaging::Image();
  auto words = ocr::ocr_encoded_with_angle(*jpeg, ocr::TextAngle::kSkip);
  if (words) w.words_json = words->words_json;
  w.jpeg = std::move(*jpeg);
}

PageWork work_on_page(const fs::path& path) {
  PageWork w;
  w.size = image_size(path);
  std::optional<imaging::Image> image;
  try {
    auto decoded = imaging::decode_file(path);
    if (decoded) image = std::move(*decoded);
    // An unreadable image counts as an upright page with content.
    if (image) w.check = check_decoded(path, *image);
  } catch (...) {
    w.check = PageCheck{};
  }
  if (w.check.blank) return w;
  try {
    if (image) prepare_decoded(std::move(*image), w.check.upside_down, w);
  } catch (...) {
    w.prepared = false;
  }
  return w;
}

// The rest of the preparation, once the page's index is known: the JPEG is
// written under its name and the page image deleted.
PreparedPage finish_page(const fs::path& image_path, PageWork& w, const fs::path& out_dir, std::size_t index) {
  PreparedPage page;
  page.jpeg_path = out_dir / ("compressed_page_" + std::to_string(index) + ".jpg");
  if (!w.made) return page;  // the page image stays, as an unreadable one does
  if (w.jpeg && write_file(page.jpeg_path, *w.jpeg)) {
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

}  // namespace

PageRun check_and_prepare_pages(const std::vector<fs::path>& pages, const fs::path& out_dir) {
  // Each page is checked and prepared on one thread, pages on as many
  // threads as there are cores; a page's decoded image lives only while its
  // own thread works on it. Numbering, naming and deleting follow in page
  // order here, since a page's index depends on every earlier check.
  ThreadPool pool(worker_thread_count(pages.size()));
  std::vector<std::future<PageWork>> work;
  for (const auto& p : pages) {
    auto task = std::make_shared<std::packaged_task<PageWork()>>([p] { return work_on_page(p); });
    work.push_back(task->get_future());
    pool.post([task] { (*task)(); });
  }
  PageRun run;
  std::size_t kept = 0;
  for (std::size_t k = 0; k < pages.size(); ++k) {
    PageWork w = work[k].get();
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

PageCheck check_orientation(const fs::path& path) {
  auto image = imaging::decode_file(path);
  if (!image) return {};
  return check_decoded(path, *image);
}

PreparedPage prepare_page(const fs::path& image_path, bool upside_down, const fs::path& out_dir, std::size_t index) {
  PageWork w;
  auto image = imaging::decode_file(image_path);
  if (image) prepare_decoded(std::move(*image), upside_down, w);
  return finish_page(image_path, w, out_dir, index);
}

Result<std::string> run_scan_worker(const std::string& device_name, const ScanOptions& options) {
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
