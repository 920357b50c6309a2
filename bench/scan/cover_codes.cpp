#include "cover_codes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "common/process.h"
#include "imaging/imaging.h"
#include "ocr/ocr.h"
#include "scanner/cover_sheet.h"
#include "scanner/rules.h"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

constexpr double kBudgetMs = 50;

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What the worker hands the reader: RGB, at most 1500 wide.
std::optional<imaging::Image> prepared(const fs::path& page) {
  auto image = imaging::decode_file(page);
  if (!image) return std::nullopt;
  auto rgb = imaging::to_rgb(*image);
  if (!rgb) return std::nullopt;
  auto s = scanner::reduced_size(static_cast<std::uint32_t>(rgb->width()), static_cast<std::uint32_t>(rgb->height()));
  if (s.width == static_cast<std::uint32_t>(rgb->width())) return std::move(*rgb);
  auto small = imaging::resize(*rgb, static_cast<int>(s.width), static_cast<int>(s.height));
  if (!small) return std::nullopt;
  return std::move(*small);
}

struct Timing {
  double wall_ms = 0, cpu_ms = 0;
};

template <class F>
Timing timed(const F& fn, int repeat) {
  auto w0 = std::chrono::steady_clock::now();
  double c0 = cpu_now();
  for (int i = 0; i < repeat; ++i) fn();
  Timing t;
  t.cpu_ms = (cpu_now() - c0) * 1000 / repeat;
  t.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count() / repeat;
  return t;
}

}  // namespace

void print_cover_code_cost(const fs::path& pages_dir, const fs::path& work) {
  std::vector<fs::path> pages;
  for (const auto& e : fs::directory_iterator(pages_dir)) {
    if (e.path().extension() == ".png") pages.push_back(e.path());
  }
  std::sort(pages.begin(), pages.end());
  // A rendered sheet too, where the reader finds and decodes a symbol.
  auto sheet_pdf = scanner::cover::write_sheet_pdf({"7K2M9QXR4D", "Bench", {"bench@example.test"}, ""}, work);
  if (sheet_pdf) {
    auto run = run_process("/usr/bin/pdftoppm",
                           {"-r", "300", "-png", "-singlefile", sheet_pdf->string(), (work / "cover-sheet").string()});
    if (run && run->exit_status == 0) pages.push_back(work / "cover-sheet.png");
  }
  std::printf("cover-sheet codes, looked for on each prepared 1500-px page (budget %.0f ms a page):\n", kBudgetMs);
  double worst = 0, sum = 0, ocr_sum = 0;
  int n = 0;
  for (const auto& p : pages) {
    auto image = prepared(p);
    if (!image) continue;
    std::optional<scanner::cover::PageCode> code;
    Timing read = timed([&] { code = scanner::cover::read_page_code(*image); }, 5);
    Timing ocr = timed([&] { (void)ocr::recognise(*image); }, 1);
    std::printf("  %-16s %6.1f ms CPU %6.1f ms wall  (recognition %6.0f ms CPU: +%.1f%%)  %s\n", p.filename().c_str(),
                read.cpu_ms, read.wall_ms, ocr.cpu_ms, 100 * read.cpu_ms / ocr.cpu_ms,
                code ? ("code \"" + code->text + "\"").c_str() : "no code");
    worst = std::max(worst, read.cpu_ms);
    sum += read.cpu_ms;
    ocr_sum += ocr.cpu_ms;
    ++n;
  }
  if (n == 0) return;
  std::printf("  added a page: %.1f ms CPU on average, %.1f ms at worst (%s the budget); %.2f%% of recognition\n",
              sum / n, worst, worst <= kBudgetMs ? "within" : "OVER", 100 * sum / ocr_sum);
}
