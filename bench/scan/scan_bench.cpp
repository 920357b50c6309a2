// Scan benchmark: a 10-page batch of rendered 300-dpi invoice pages (one of
// them upside down, one blank) through the scan worker with a fake engine
// that copies the pages, against ocrmypdf at its defaults on the same pages.
//
//   bench/scan/setup.sh        (once: installs ocrmypdf, the peer)
//   scan_bench [--keep] [--rendered-pages]
//
// Prints the worker's wall and CPU time, pages per minute and peak memory,
// checks that its output equals a plain sequential run of the same steps (so
// the parallel order changes no blank or orientation decision), and the
// ratio of pages per minute against ocrmypdf when it is installed.
#include <fcntl.h>
#include <hpdf.h>
#include <leptonica/allheaders.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "cover_codes.h"
#include "imaging/imaging.h"
#include "invoice_page.h"
#include "ocr/ocr.h"
#include "scan_engine/scan_engine.h"
#include "scan_reference.h"
#include "scanner/rules.h"
#include "scanner/scanner.h"
#include "scanner/worker.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace corvane;

namespace {

constexpr int kPages = 10;
constexpr int kUpsideDownPage = 6;  // 0-based
constexpr int kBlankPage = 8;

struct ChildRun {
  int status = -1;
  double wall_s = 0;
  double cpu_s = 0;
  long max_rss_kb = 0;
};

// Runs a program with stdout and stderr sent to files and measures it.
ChildRun run_measured(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
  ChildRun r;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {}
  r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.cpu_s = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  r.max_rss_kb = ru.ru_maxrss;
  return r;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "");
  for (std::string dir; std::getline(ss, dir, ':');) {
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

int worker_mode(const std::string& device) {
  // Configured from the environment main() set up for its children.
  auto env = PathEnvironment::from_process();
  scanner::ScanOptions options;
  options.tmpdir = env.tmpdir;
  options.data_dir = resolve_app_dirs("bench.corvane", env).data;
  std::error_code ec;
  options.self_exe = fs::read_symlink("/proc/self/exe", ec);
  auto result = scanner::run_scan_worker(device, options);
  return scanner::write_worker_answer(result, stdout, stderr);
}

// The pages as corvane-scan-engine writes them in colour mode: 8-bit RGB
// PNG at 300 dpi. With `rendered`, the renderer's own PNG files instead
// (16-bit grey with alpha), which no scan produces but earlier runs of this
// benchmark measured.
bool make_pages(const fs::path& dir, bool rendered) {
  fs::create_directories(dir);
  fs::path invoice = dir / "invoice.png";
  auto page = bench::render_invoice(invoice);
  if (!page) {
    std::fprintf(stderr, "cannot render the invoice: %s\n", page.error().c_str());
    return false;
  }
  auto image = imaging::decode_file(invoice);
  if (!image) return false;
  auto turned = imaging::rotate_quarter(*image, 180);
  if (!turned) return false;
  auto as_scanned = [rendered](const imaging::Image& img, const fs::path& p) {
    if (rendered) {
      auto png = imaging::encode_png(img);
      if (!png) return false;
      std::ofstream(p, std::ios::binary) << *png;
      return true;
    }
    auto rgb = imaging::to_rgb(img);
    if (!rgb) return false;
    // A page the engine assembles from the scanner's frames carries no text;
    // the renderer's comment would otherwise travel into every JPEG.
    pixSetText(rgb->pix(), nullptr);
    return static_cast<bool>(scan_engine::write_page_png(std::move(*rgb), 300, p));
  };
  for (int i = 0; i < kPages; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "page-%02d.png", i + 1);
    fs::path p = dir / name;
    if (i == kUpsideDownPage) {
      if (!as_scanned(*turned, p)) return false;
    } else if (i == kBlankPage) {
      // A blank sheet as scanners deliver it: near white with a faint edge.
      std::vector<std::string> args = {"convert",     "-size",     "2480x3508", "xc:gray(250)",
                                       "-fill",       "gray(228)", "-draw",     "rectangle 0,0 2479,40",
                                       "-colorspace", "Gray",      p.string()};
      ChildRun r = run_measured(args, "/dev/null", "/dev/null");
      if (r.status != 0) return false;
      if (!rendered) {
        auto blank = imaging::decode_file(p);
        if (!blank || !as_scanned(*blank, p)) return false;
      }
    } else if (rendered) {
      fs::copy_file(invoice, p, fs::copy_options::overwrite_existing);
    } else if (!as_scanned(*image, p)) {
      return false;
    }
  }
  fs::remove(invoice);
  return true;
}

// The same steps taken literally (every file read back, every recognition
// and orientation detection made), one page after another on one thread:
// the reference the worker's output must equal.
std::string sequential_document_json(const fs::path& pages_dir, const fs::path& work, int* kept, int* turned) {
  fs::create_directories(work);
  std::vector<fs::path> pages;
  for (int i = 0; i < kPages; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "page-%02d.png", i + 1);
    fs::copy_file(pages_dir / name, work / name, fs::copy_options::overwrite_existing);
    pages.push_back(work / name);
  }
  std::vector<scanner::PageCheck> checks;
  for (const auto& p : pages) checks.push_back(scanner::reference::check_orientation(p));
  std::string json = "[";
  *kept = 0;
  *turned = 0;
  for (std::size_t k = 0; k < pages.size(); ++k) {
    if (checks[k].blank) continue;
    auto prepared =
        scanner::reference::prepare_page(pages[k], checks[k].upside_down, work, static_cast<std::size_t>(*kept));
    if (*kept > 0) json += ",";
    json += prepared.words_json;
    ++*kept;
    if (checks[k].upside_down) ++*turned;
  }
  return json + "]";
}

// The pages as a scanner's image-only PDF (lossless, 300 dpi), the input
// ocrmypdf expects.
bool write_image_pdf(const fs::path& pages_dir, const fs::path& pdf) {
  HPDF_Doc doc = HPDF_New(nullptr, nullptr);
  if (doc == nullptr) return false;
  for (int i = 0; i < kPages; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "page-%02d.png", i + 1);
    HPDF_Image image = HPDF_LoadPngImageFromFile(doc, (pages_dir / name).c_str());
    if (image == nullptr) break;
    HPDF_Page page = HPDF_AddPage(doc);
    float w = HPDF_Image_GetWidth(image) / 300.0f * 72.0f, h = HPDF_Image_GetHeight(image) / 300.0f * 72.0f;
    HPDF_Page_SetWidth(page, w);
    HPDF_Page_SetHeight(page, h);
    HPDF_Page_DrawImage(page, image, 0, 0, w, h);
  }
  bool ok = HPDF_SaveToFile(doc, pdf.c_str()) == HPDF_OK;
  HPDF_Free(doc);
  return ok;
}

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// This process's CPU over a piece of work, split into the engines' share
// (recognition, orientation detection, start-up) and everything else.
struct CpuSplit {
  double total = 0;
  ocr::EngineTime engine;
  double outside() const { return total - engine.total(); }
};
template <class F>
CpuSplit measure_cpu(F&& fn) {
  const double c0 = process_cpu_seconds();
  const ocr::EngineTime e0 = ocr::engine_time();
  fn();
  CpuSplit split;
  split.total = process_cpu_seconds() - c0;
  const ocr::EngineTime e1 = ocr::engine_time();
  split.engine.recognition_s = e1.recognition_s - e0.recognition_s;
  split.engine.orientation_s = e1.orientation_s - e0.orientation_s;
  split.engine.startup_s = e1.startup_s - e0.startup_s;
  return split;
}

void print_split(const char* who, const CpuSplit& c) {
  std::printf(
      "  %-22s %5.2f s CPU a page: recognition %.2f, orientation %.2f, engine start-up %.2f; outside the engines "
      "%.2f\n",
      who, c.total / kPages, c.engine.recognition_s / kPages, c.engine.orientation_s / kPages,
      c.engine.startup_s / kPages, c.outside() / kPages);
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Where one kept page's time goes when its steps are taken literally: CPU
// seconds of each step on this thread (recognition runs on the caller's
// thread), the step the worker no longer takes marked.
template <class T>
T take(Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "profile: %s\n", r.error().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

void print_profile(const fs::path& page) {
  (void)ocr::recognise(*imaging::decode_file(page));  // the engine starts outside the figures
  double total = 0;
  auto step = [&total](const char* what, const auto& fn) {
    const double c0 = thread_cpu_seconds();
    fn();
    const double c = thread_cpu_seconds() - c0;
    total += c;
    std::printf("  %-58s %5.2f s CPU\n", what, c);
  };
  imaging::Image image, turned, reduced;
  std::string jpeg90, jpeg70;
  step("decode the 300-dpi PNG (worker: once; literally: 3 times)", [&] { image = take(imaging::decode_file(page)); });
  step("grey standard deviation", [&] { (void)imaging::grey_std_dev(image); });
  step("recognise the page as scanned (2480 x 3508)", [&] { (void)ocr::recognise(image); });
  step("orientation detection (worker: pages with content only)", [&] { (void)ocr::detect_text_angle(image); });
  step("turn 180, JPEG 90, decode it", [&] {
    turned = take(imaging::rotate_quarter(image, 180));
    jpeg90 = take(imaging::encode_jpeg(turned, 90));
    turned = take(imaging::decode_memory(jpeg90));
  });
  step("recognise the turned copy (rotation test)", [&] { (void)ocr::recognise(turned); });
  step("RGB, reduce to 1500 wide, JPEG 70, decode it", [&] {
    reduced = take(imaging::resize(*imaging::to_rgb(image), 1500, 2121));
    jpeg70 = take(imaging::encode_jpeg(reduced, 70));
    reduced = take(imaging::decode_memory(jpeg70));
  });
  step("recognise the 1500-px JPEG (document.json)", [&] { (void)ocr::recognise(reduced); });
  std::printf("  %-58s %5.2f s CPU\n", "total", total);
}

// Check lines of the reference run would drown the figures.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

// A stand-in engine: copies the pages into the worker's output pattern one
// after another, `gap_s` seconds apart (0: all at once), written in place as
// a plain copy writes them, and appends the time each page was whole to
// `arrivals`.
void write_engine(const fs::path& engine, const fs::path& pages_dir, const fs::path& arrivals, int gap_s) {
  fs::remove(arrivals);
  std::ofstream(engine) << "#!/bin/bash\nout=\"$2\"\nn=1\nfor f in '" << pages_dir.string() << "'/page-*.png; do "
                        << (gap_s > 0 ? "sleep " + std::to_string(gap_s) + "; " : std::string())
                        << "cp \"$f\" \"${out//'$(n)'/$n}\"; date +%s.%N >> '" << arrivals.string()
                        << "'; n=$((n+1)); done\n";
  fs::permissions(engine, fs::perms::owner_all);
}

// Seconds from the last page's arrival to document.json being written.
double ready_after_last_page(const fs::path& arrivals, const std::string& json_path) {
  std::ifstream in(arrivals);
  double last = 0;
  for (double t = 0; in >> t;) last = t;
  struct stat st {};
  if (last == 0 || ::stat(json_path.c_str(), &st) != 0) return -1;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9 - last;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--scan-worker") == 0) return worker_mode(argv[2]);
  bool keep = false, rendered = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep") == 0) {
      keep = true;
    } else if (std::strcmp(argv[i], "--rendered-pages") == 0) {
      rendered = true;
    } else {
      std::fprintf(stderr, "usage: scan_bench [--keep] [--rendered-pages]\n");
      return 2;
    }
  }

  char tmpl[] = "/tmp/scan-bench-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  fs::create_directories(root / "tmp");
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("CORVANE_APP_IDENTIFIER", "bench.corvane", 1);
  // What scan_document gives the worker, before any library is loaded there.
  ::setenv("OMP_THREAD_LIMIT", "1", 0);

  fs::path pages_dir = root / "pages";
  std::printf("rendering %d A4 pages at 300 dpi (2480 x 3508; page %d upside down, page %d blank)...\n", kPages,
              kUpsideDownPage + 1, kBlankPage + 1);
  if (!make_pages(pages_dir, rendered)) return 1;
  std::printf("pages: %s\n", rendered ? "the renderer's PNG files (16-bit grey with alpha)"
                                      : "8-bit RGB PNG, as the engine writes a colour scan");

  // The fake engine hands the rendered pages over as the first source's
  // scan, all at once, and notes when each page is whole.
  fs::path engine = root / "data/bench.corvane/scan-engine/App/corvane-scan-engine";
  fs::create_directories(engine.parent_path());
  write_engine(engine, pages_dir, root / "arrivals.txt", 0);
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  double loadavg[3] = {0, 0, 0};
  getloadavg(loadavg, 3);
  std::printf("cores: %u; load average at start %.2f (other work skews wall times; CPU times are steadier)\n", cores,
              loadavg[0]);
  fs::path self = fs::read_symlink("/proc/self/exe");
  ChildRun worker =
      run_measured({self.string(), "--scan-worker", "Bench Scanner"}, root / "worker.out", root / "worker.err");
  auto answer = scanner::read_worker_answer(worker.status, slurp(root / "worker.out"), slurp(root / "worker.err"));
  if (!answer) {
    std::printf("worker failed: %s\n", answer.error().c_str());
    return 1;
  }
  double worker_ppm = kPages / worker.wall_s * 60.0;
  std::printf(
      "worker:   %6.1f s wall, %6.1f s CPU (%.2f s CPU a page), %5.1f pages/min, peak RSS %ld MB (target <= 300)\n",
      worker.wall_s, worker.cpu_s, worker.cpu_s / kPages, worker_ppm, worker.max_rss_kb / 1024);

  auto result = nlohmann::json::parse(*answer);
  std::string worker_json = slurp(result["json"].get<std::string>());
  const double batch_ready = ready_after_last_page(root / "arrivals.txt", result["json"].get<std::string>());

  // The same pages from a feeder at 20 pages a minute: one every 3 s.
  write_engine(engine, pages_dir, root / "arrivals.txt", 3);
  ChildRun fed = run_measured({self.string(), "--scan-worker", "Bench Scanner"}, root / "fed.out", root / "fed.err");
  auto fed_answer = scanner::read_worker_answer(fed.status, slurp(root / "fed.out"), slurp(root / "fed.err"));
  double fed_ready = -1;
  std::string fed_json;
  if (fed_answer) {
    auto r = nlohmann::json::parse(*fed_answer);
    fed_json = slurp(r["json"].get<std::string>());
    fed_ready = ready_after_last_page(root / "arrivals.txt", r["json"].get<std::string>());
  }
  std::printf(
      "document ready after the last page arrives: %.1f s with all pages at once; %.1f s from a feeder at "
      "20 pages a minute (target <= 4 s; %.1f s wall, %.1f s CPU, peak RSS %ld MB)%s\n",
      batch_ready, fed_ready, fed.wall_s, fed.cpu_s, fed.max_rss_kb / 1024,
      fed_json == worker_json ? "" : "; its document.json DIFFERS");
  write_engine(engine, pages_dir, root / "arrivals.txt", 0);

  // The same scan once more inside this process, where the engines' CPU can
  // be told from the image work, files and PDF around it.
  std::string in_process_json;
  CpuSplit worker_cpu = measure_cpu([&] {
    QuietStdout quiet;
    scanner::ScanOptions options;
    options.tmpdir = (root / "tmp").string();
    options.data_dir = root / "data/bench.corvane";
    options.self_exe = self;
    auto r = scanner::run_scan_worker("Bench Scanner", options);
    if (r) in_process_json = slurp(nlohmann::json::parse(*r)["json"].get<std::string>());
  });

  int kept = 0, turned = 0;
  auto seq_start = std::chrono::steady_clock::now();
  std::string reference;
  CpuSplit reference_cpu = measure_cpu([&] {
    QuietStdout quiet;
    reference = sequential_document_json(pages_dir, root / "sequential", &kept, &turned);
  });
  double seq_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - seq_start).count();
  std::printf("sequential reference: %.1f s; kept %d of %d pages, %d turned\n", seq_s, kept, kPages, turned);
  if (worker_json == reference) {
    std::printf("decisions: identical to the sequential order (document.json equal, %zu bytes)\n", worker_json.size());
  } else {
    std::printf("decisions: DIFFERENT from the sequential order (document.json %zu vs %zu bytes)\n", worker_json.size(),
                reference.size());
  }
  if (in_process_json != reference) std::printf("in-process run: document.json DIFFERENT from the reference\n");
  std::printf("where the CPU goes (this process; %d pages, one blank; engine start-up paid once per process):\n",
              kPages);
  print_split("worker", worker_cpu);
  print_split("step-by-step reference", reference_cpu);
  std::printf("  outside the engines: worker %.2f s a page (target <= 0.5), %.2f x the reference's\n",
              worker_cpu.outside() / kPages, worker_cpu.outside() / reference_cpu.outside());

  if (!on_path("ocrmypdf")) {
    std::printf("ocrmypdf: peer missing (Debian package ocrmypdf is not installed); no ratio\n");
  } else if (!write_image_pdf(pages_dir, root / "peer-in.pdf")) {
    std::printf("ocrmypdf: could not build its input PDF; no ratio\n");
  } else {
    ChildRun peer = run_measured({"ocrmypdf", (root / "peer-in.pdf").string(), (root / "peer-out.pdf").string()},
                                 root / "peer.out", root / "peer.err");
    if (peer.status != 0) {
      std::printf("ocrmypdf failed (status %d): %s\n", peer.status, slurp(root / "peer.err").c_str());
    } else {
      double peer_ppm = kPages / peer.wall_s * 60.0;
      std::printf("ocrmypdf: %6.1f s wall, %6.1f s CPU (%.2f s CPU a page), %5.1f pages/min (defaults)\n", peer.wall_s,
                  peer.cpu_s, peer.cpu_s / kPages, peer_ppm);
      std::printf("ratio worker/ocrmypdf: %.2f x pages per minute (%.2f x by CPU time)\n", worker_ppm / peer_ppm,
                  peer.cpu_s / worker.cpu_s);
    }
  }

  std::printf("profile of one upright page, steps taken literally:\n");
  print_profile(pages_dir / "page-01.png");
  print_cover_code_cost(pages_dir, root);

  if (keep) {
    std::printf("kept: %s\n", root.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return 0;
}
