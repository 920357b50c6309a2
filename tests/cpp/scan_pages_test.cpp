// The scan worker's page checks and preparation, as run (each page decoded
// once, checked and prepared on one thread, pages in parallel) against the
// same steps taken literally one after another: every keep/drop and
// upside-down decision, every check line, every JPEG and word list equal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/imaging.h"
#include "ocr/ocr.h"
#include "scan_reference.h"
#include "scanner/worker.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::scanner;

namespace {

const fs::path kScannerFixtures = fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/scanner";
const fs::path kOcrFixtures = fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/ocr";

// A batch of pages as the engine leaves them in raw_scans.
struct Batch {
  std::string name;
  std::vector<std::string> pages;  // sources: a fixture path, "garbage", or "FILE@DEGREES" for a turned copy
};

void make_page(const std::string& source, const fs::path& to) {
  if (source == "garbage") {
    std::ofstream(to, std::ios::binary) << "this is not an image";
    return;
  }
  auto at = source.find('@');
  if (at == std::string::npos) {
    fs::copy_file(source, to, fs::copy_options::overwrite_existing);
    return;
  }
  auto image = imaging::decode_file(source.substr(0, at));
  ASSERT_TRUE(image) << image.error();
  auto turned = imaging::rotate_quarter(*image, std::stoi(source.substr(at + 1)));
  ASSERT_TRUE(turned) << turned.error();
  auto png = imaging::encode_png(*turned);
  ASSERT_TRUE(png) << png.error();
  std::ofstream(to, std::ios::binary) << *png;
}

struct Outcome {
  std::vector<PageCheck> checks;
  std::vector<PreparedPage> prepared;
  std::vector<std::string> lines;      // check lines, the folder replaced by "DIR", sorted
  std::vector<std::string> raw_left;   // files left in raw_scans
  std::vector<std::string> out_files;  // files in the output folder
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> sorted_lines(std::string text, const std::string& dir) {
  for (auto at = text.find(dir); at != std::string::npos; at = text.find(dir, at)) text.replace(at, dir.size(), "DIR");
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

Outcome run(const Batch& batch, const fs::path& root, bool literally) {
  const fs::path raw = root / "raw_scans";
  fs::create_directories(raw);
  std::vector<fs::path> pages;
  for (std::size_t i = 0; i < batch.pages.size(); ++i) {
    pages.push_back(raw / ("scan-" + std::to_string(i + 1) + ".png"));
    make_page(batch.pages[i], pages.back());
  }
  Outcome o;
  testing::internal::CaptureStdout();
  if (literally) {
    for (const auto& p : pages) o.checks.push_back(reference::check_orientation(p));
    std::size_t index = 0;
    for (std::size_t k = 0; k < pages.size(); ++k) {
      if (!o.checks[k].blank)
        o.prepared.push_back(reference::prepare_page(pages[k], o.checks[k].upside_down, root, index++));
    }
  } else {
    PageRun r = check_and_prepare_pages(pages, root);
    o.checks = r.checks;
    o.prepared = r.prepared;
  }
  o.lines = sorted_lines(testing::internal::GetCapturedStdout(), root.string());
  for (auto& p : o.prepared) p.jpeg_path = p.jpeg_path.filename();
  o.raw_left = names_in(raw);
  o.out_files = names_in(root);
  return o;
}

void expect_same(const Outcome& fast, const Outcome& literal_run) {
  ASSERT_EQ(fast.checks.size(), literal_run.checks.size());
  for (std::size_t k = 0; k < fast.checks.size(); ++k) {
    EXPECT_EQ(fast.checks[k].blank, literal_run.checks[k].blank) << "page " << k + 1;
    EXPECT_EQ(fast.checks[k].upside_down, literal_run.checks[k].upside_down) << "page " << k + 1;
  }
  ASSERT_EQ(fast.prepared.size(), literal_run.prepared.size());
  for (std::size_t k = 0; k < fast.prepared.size(); ++k) {
    const auto& a = fast.prepared[k];
    const auto& b = literal_run.prepared[k];
    EXPECT_EQ(a.jpeg_path, b.jpeg_path);
    EXPECT_TRUE(a.jpeg_bytes == b.jpeg_bytes) << "kept page " << k;
    EXPECT_EQ(a.words_json, b.words_json) << "kept page " << k;
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.width_mm, b.width_mm);
    EXPECT_EQ(a.height_mm, b.height_mm);
  }
  // Same messages (the threads interleave them, so compared as sets of lines).
  EXPECT_EQ(fast.lines, literal_run.lines);
  EXPECT_EQ(fast.raw_left, literal_run.raw_left);
  EXPECT_EQ(fast.out_files, literal_run.out_files);
}

class PagesRunAsLiterally : public testing::TestWithParam<Batch> {};

TEST_P(PagesRunAsLiterally, SameDecisionsFilesAndWords) {
  test::TempDir dir("scan-pages-test");
  Outcome literal_run = run(GetParam(), dir / "literal", true);
  Outcome fast = run(GetParam(), dir / "fast", false);
  expect_same(fast, literal_run);
}

std::string scanner_fixture(const std::string& name) { return (kScannerFixtures / name).string(); }
std::string ocr_fixture(const std::string& name) { return (kOcrFixtures / name).string(); }

INSTANTIATE_TEST_SUITE_P(
    Fixtures, PagesRunAsLiterally,
    testing::Values(
        // Kept, blank, unreadable and upside-down pages in one batch.
        Batch{"mixed",
              {scanner_fixture("invoice_page.png"), scanner_fixture("blank_page.png"), "garbage",
               scanner_fixture("delivery_upside_down.png"), scanner_fixture("small.jpg")}},
        // The scanned invoice in its four quarter turns.
        Batch{"scan_turns",
              {ocr_fixture("invoice_scan.jpg"), ocr_fixture("invoice_scan.jpg") + "@90",
               ocr_fixture("invoice_scan.jpg") + "@180", ocr_fixture("invoice_scan.jpg") + "@270"}},
        // Sparse text, upright and upside down: the rotation test decides.
        Batch{
            "sparse",
            {ocr_fixture("two_lines.png"), ocr_fixture("two_lines.png") + "@180", ocr_fixture("letter.png") + "@180"}},
        // Only blank pages: nothing is kept, nothing prepared.
        Batch{"all_blank", {scanner_fixture("blank_page.png"), scanner_fixture("blank_page.png")}}),
    [](const testing::TestParamInfo<Batch>& info) { return info.param.name; });

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void append(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
}

std::vector<fs::path> page_files(const fs::path& raw) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(raw)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Pages handed to the feed one look at a time while the engine writes them:
// a page is started only once it is whole and unchanged since the previous
// look, a page replaced after its work started is done again, a page never
// seen is done at the end; the result is that of the literal steps on the
// final files.
TEST(PageFeed, PagesStartedWhileArrivingGiveTheLiteralResult) {
  test::TempDir dir("scan-feed-test");
  const std::string first = scanner_fixture("invoice_page.png");
  const std::string second = scanner_fixture("blank_page.png");
  const std::string replaced = ocr_fixture("two_lines.png");
  const std::string third = scanner_fixture("delivery_upside_down.png");
  const std::string fourth = scanner_fixture("small.jpg");
  Outcome literal_run = run(Batch{"arriving", {first, second, third, fourth}}, dir / "literal", true);

  const fs::path root = dir / "fed";
  const fs::path raw = root / "raw_scans";
  fs::create_directories(raw);
  Outcome fed;
  testing::internal::CaptureStdout();
  {
    PageFeed feed(root);
    fs::copy_file(first, raw / "scan-1.png");
    feed.poll(page_files(raw));
    EXPECT_EQ(feed.started(), 0u) << "a page is started on the second look that finds it unchanged";
    feed.poll(page_files(raw));
    EXPECT_EQ(feed.started(), 1u);

    // Written in two parts, with looks in between: not started half-written.
    const std::string blank = bytes_of(second);
    append(raw / "scan-2.png", blank.substr(0, blank.size() / 2));
    feed.poll(page_files(raw));
    feed.poll(page_files(raw));
    EXPECT_EQ(feed.started(), 1u) << "a half-written page must wait";
    append(raw / "scan-2.png", blank.substr(blank.size() / 2));
    feed.poll(page_files(raw));
    feed.poll(page_files(raw));
    EXPECT_EQ(feed.started(), 2u);

    // Started, then replaced by the engine with another page.
    fs::copy_file(replaced, raw / "scan-3.png");
    feed.poll(page_files(raw));
    feed.poll(page_files(raw));
    EXPECT_EQ(feed.started(), 3u);
    fs::remove(raw / "scan-3.png");
    fs::copy_file(third, raw / "scan-3.png");

    // Arrives after the last look.
    fs::copy_file(fourth, raw / "scan-4.png");

    PageRun r = feed.finish({raw / "scan-1.png", raw / "scan-2.png", raw / "scan-3.png", raw / "scan-4.png"}, root);
    EXPECT_EQ(feed.started(), 5u) << "the replaced page and the late page are started at the end";
    fed.checks = r.checks;
    fed.prepared = r.prepared;
  }
  fed.lines = sorted_lines(testing::internal::GetCapturedStdout(), root.string());
  for (auto& p : fed.prepared) p.jpeg_path = p.jpeg_path.filename();
  fed.raw_left = names_in(raw);
  fed.out_files = names_in(root);
  expect_same(fed, literal_run);
}

TEST(PageFeed, WholePageFilesAreToldFromPartsOfThem) {
  const std::string png = bytes_of(scanner_fixture("invoice_page.png"));
  const std::string jpeg = bytes_of(scanner_fixture("small.jpg"));
  std::string bmp = "BM";
  bmp += std::string("\x3a\0\0\0", 4) + std::string(52, '\x01');  // 58 bytes, as its header says
  auto judge = [](const std::string& bytes) {
    return page_file_complete(std::string_view(bytes).substr(0, 16),
                              std::string_view(bytes).substr(bytes.size() > 16 ? bytes.size() - 16 : 0), bytes.size());
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool whole;
  };
  for (const Case& c : {
           Case{"PNG", png, true},
           Case{"PNG without its last byte", png.substr(0, png.size() - 1), false},
           Case{"half a PNG", png.substr(0, png.size() / 2), false},
           Case{"PNG header only", png.substr(0, 8), false},
           Case{"JPEG", jpeg, true},
           Case{"JPEG cut short", jpeg.substr(0, jpeg.size() - 2), false},
           Case{"BMP", bmp, true},
           Case{"BMP cut short", bmp.substr(0, bmp.size() - 1), false},
           Case{"TIFF (judged once the engine ends)", std::string("II*\0", 4) + std::string(40, '\0'), false},
           Case{"empty file", std::string(), false},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(judge(c.bytes), c.whole);
  }
}

}  // namespace
