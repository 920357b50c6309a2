// Cover sheets: the printed sheet read back off rendered and degraded scans,
// no code found on ordinary pages, and a stack split into routed groups.
#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/process.h"
#include "imaging/imaging.h"
#include "scanner/cover_sheet.h"
#include "scanner/rules.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::scanner;
using namespace corvane::scanner::cover;
using corvane::test::TempDir;

namespace {

const fs::path kFixtures = fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures";
const char kId[] = "7K2M9QXR4D";

// The sheet's PDF rasterised as a scanner would see it: poppler at `dpi`.
imaging::Image rendered_sheet(const TempDir& dir, int dpi) {
  SheetText sheet{kId, "Invoices for Acme — March", {"anna@example.test", "ben@example.test"}, "Acme Holdings"};
  auto pdf = write_sheet_pdf(sheet, dir.path());
  EXPECT_TRUE(pdf) << pdf.error();
  fs::path stem = dir.path() / ("sheet_" + std::to_string(dpi));
  const std::vector<std::string> args = {"-r",          std::to_string(dpi), "-png",
                                         "-singlefile", pdf->string(),       stem.string()};
  auto run = run_process("/usr/bin/pdftoppm", args);
  EXPECT_TRUE(run && run->exit_status == 0) << (run ? run->err : run.error());
  auto image = imaging::decode_file(stem.string() + ".png");
  EXPECT_TRUE(image) << image.error();
  return std::move(*image);
}

// Each resolution is rendered once; every case gets its own copy.
imaging::Image sheet_at(const TempDir& dir, int dpi) {
  static std::map<int, imaging::Image> cache;
  auto it = cache.find(dpi);
  if (it == cache.end()) it = cache.emplace(dpi, rendered_sheet(dir, dpi)).first;
  auto copy = it->second.clone();
  EXPECT_TRUE(copy);
  return std::move(*copy);
}

// What the worker hands the reader: RGB, at most 1500 pixels wide.
imaging::Image prepared(const imaging::Image& scan) {
  auto rgb = imaging::to_rgb(scan);
  EXPECT_TRUE(rgb);
  PixelSize s = reduced_size(static_cast<std::uint32_t>(rgb->width()), static_cast<std::uint32_t>(rgb->height()));
  if (s.width == static_cast<std::uint32_t>(rgb->width())) return std::move(*rgb);
  auto small = imaging::resize(*rgb, static_cast<int>(s.width), static_cast<int>(s.height));
  EXPECT_TRUE(small);
  return std::move(*small);
}

imaging::Image as_is(const imaging::Image& image) {
  auto copy = image.clone();
  EXPECT_TRUE(copy);
  return std::move(*copy);
}

imaging::Image blurred(const imaging::Image& image) {
  auto rgb = imaging::to_rgb(image);
  return imaging::Image(pixBlockconv(rgb->pix(), 3, 3));
}

imaging::Image jpeg70(const imaging::Image& image) {
  auto bytes = imaging::encode_jpeg(image, 70);
  EXPECT_TRUE(bytes);
  auto back = imaging::decode_memory(*bytes);
  EXPECT_TRUE(back);
  return std::move(*back);
}

imaging::Image skewed(const imaging::Image& image, double degrees) {
  auto turned = imaging::rotate(image, degrees);
  EXPECT_TRUE(turned) << turned.error();
  return std::move(*turned);
}

imaging::Image upside_down(const imaging::Image& image) {
  auto turned = imaging::rotate_quarter(image, 180);
  EXPECT_TRUE(turned);
  return std::move(*turned);
}

struct Degradation {
  const char* name;
  int dpi;
  std::function<imaging::Image(const imaging::Image&)> apply;
};

TEST(CoverSheetReader, FindsTheCodeOnRenderedAndDegradedSheets) {
  TempDir dir;
  const std::vector<Degradation> cases = {
      {"300 dpi as rendered", 300, as_is},
      {"blurred", 300, blurred},
      {"skewed 2 degrees", 300, [](const imaging::Image& i) { return skewed(i, 2.0); }},
      {"skewed -2 degrees", 300, [](const imaging::Image& i) { return skewed(i, -2.0); }},
      {"JPEG quality 70", 300, jpeg70},
      {"150 dpi", 150, as_is},
      {"upside down", 300, upside_down},
      {"upside down, blurred, JPEG 70", 300, [](const imaging::Image& i) { return jpeg70(blurred(upside_down(i))); }},
      {"150 dpi, skewed, JPEG 70", 150, [](const imaging::Image& i) { return jpeg70(skewed(i, 2.0)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    imaging::Image page = prepared(c.apply(sheet_at(dir, c.dpi)));
    auto code = read_page_code(page);
    ASSERT_TRUE(code.has_value());
    EXPECT_FALSE(code->damaged);
    EXPECT_EQ(code->text, std::string("CVX1:") + kId);
    ParsedCode parsed = parse_code(*code);
    EXPECT_EQ(parsed.kind, CodeKind::kSheet);
    EXPECT_EQ(parsed.id, kId);
  }
}

TEST(CoverSheetReader, FindsNoCodeOnInvoicesAndBlankPages) {
  for (const char* name : {"scanner/invoice_page.png", "scanner/blank_page.png", "scanner/delivery_upside_down.png",
                           "ocr/invoice_scan.jpg", "ocr/letter.png"}) {
    SCOPED_TRACE(name);
    auto image = imaging::decode_file(kFixtures / name);
    ASSERT_TRUE(image) << image.error();
    EXPECT_FALSE(read_page_code(prepared(*image)).has_value());
  }
}

TEST(CoverSheetReader, ParsesCodeTexts) {
  struct Case {
    PageCode code;
    CodeKind kind;
    std::string id;
  };
  const std::vector<Case> cases = {
      {{"CVX1:7K2M9QXR4D", false}, CodeKind::kSheet, "7K2M9QXR4D"},
      {{"CVX1:7K2M9QXR4", false}, CodeKind::kDamaged, ""},       // one character short
      {{"CVX1:7K2M9QXR4DD", false}, CodeKind::kDamaged, ""},     // one too many
      {{"CVX1:7K2M9QXRIL", false}, CodeKind::kDamaged, ""},      // letters outside the alphabet
      {{"CVX1:7k2m9qxr4d", false}, CodeKind::kDamaged, ""},      // lower case is not written
      {{"CVX2:7K2M9QXR4D", false}, CodeKind::kOtherFormat, ""},  // a later version
      {{"https://example.test/7K2M9QXR4D", false}, CodeKind::kOtherFormat, ""},
      {{"", true}, CodeKind::kDamaged, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code.text);
    ParsedCode p = parse_code(c.code);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.id, c.id);
  }
}

TEST(CoverSheetPdf, RefusesAnIdThatCannotBeRead) { EXPECT_FALSE(sheet_pdf({"short", "s", {}, ""})); }

std::optional<PageCode> sheet(const std::string& id) { return PageCode{"CVX1:" + id, false}; }

TEST(CoverSheetSplit, SplitsAStackIntoRoutedGroups) {
  const std::string a = "AAAAAAAAAA", b = "BBBBBBBBBB", unknown = "CCCCCCCCCC";
  const std::set<std::string> known = {a, b};
  const std::optional<PageCode> none;
  struct Case {
    const char* name;
    std::vector<std::optional<PageCode>> codes;
    std::vector<Group> groups;
    std::size_t notes;
  };
  const std::vector<Case> cases = {
      {"no sheets", {none, none}, {{std::nullopt, {0, 1}}}, 0},
      {"sheet A, 2 pages, sheet B, 1 page", {sheet(a), none, none, sheet(b), none}, {{a, {1, 2}}, {b, {4}}}, 0},
      {"pages before the first sheet", {none, sheet(a), none}, {{std::nullopt, {0}}, {a, {2}}}, 0},
      {"an unknown sheet stays in its batch", {sheet(a), none, sheet(unknown), none}, {{a, {1, 2, 3}}}, 1},
      {"a damaged and a foreign code stay",
       {sheet(a), PageCode{"", true}, PageCode{"https://x.test", false}},
       {{a, {1, 2}}},
       2},
      {"a sheet with no pages after it", {sheet(a), sheet(b), none}, {{b, {2}}}, 1},
      {"a last sheet with nothing after it", {none, sheet(a)}, {{std::nullopt, {0}}}, 1},
      {"only one sheet", {sheet(a)}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> notes;
    auto groups = split_pages(c.codes, known, notes);
    ASSERT_EQ(groups.size(), c.groups.size());
    for (std::size_t k = 0; k < groups.size(); ++k) {
      EXPECT_EQ(groups[k].sheet, c.groups[k].sheet);
      EXPECT_EQ(groups[k].pages, c.groups[k].pages);
    }
    EXPECT_EQ(notes.size(), c.notes);
  }
}

TEST(CoverSheetSplit, NotesNameThePageAndTheReason) {
  std::vector<std::string> notes;
  split_pages({std::nullopt, sheet("CCCCCCCCCC"), PageCode{"", true}, PageCode{"hello", false}}, {}, notes);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_NE(notes[0].find("Page 2"), std::string::npos);
  EXPECT_NE(notes[0].find("not known"), std::string::npos);
  EXPECT_NE(notes[1].find("Page 3"), std::string::npos);
  EXPECT_NE(notes[1].find("damaged"), std::string::npos);
  EXPECT_NE(notes[2].find("Page 4"), std::string::npos);
  EXPECT_NE(notes[2].find("another format"), std::string::npos);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t pdf_pages(const fs::path& p) {
  std::string pdf = read_all(p);
  std::size_t n = 0;
  for (std::size_t at = pdf.find("/Type /Page"); at != std::string::npos; at = pdf.find("/Type /Page", at + 1)) {
    if (pdf.compare(at, 12, "/Type /Pages") != 0) ++n;
  }
  return n;
}

// A finished scan of five pages [sheet A, p2, p3, sheet B, p5] as the worker
// leaves it: its routing entries, and a document.json whose page k holds the word "wk".
TEST(CoverSheetSplit, WritesOneDocumentPerRoutedGroup) {
  TempDir dir;
  auto image = imaging::decode_file(kFixtures / "scanner/invoice_page.png");
  ASSERT_TRUE(image);
  auto jpeg = imaging::encode_jpeg(prepared(*image), 70);
  ASSERT_TRUE(jpeg);
  nlohmann::json pages = nlohmann::json::array(), words = nlohmann::json::array();
  const std::vector<std::string> codes = {"CVX1:AAAAAAAAAA", "", "", "CVX1:BBBBBBBBBB", ""};
  for (std::size_t k = 0; k < codes.size(); ++k) {
    fs::path p = dir.path() / ("page_" + std::to_string(k + 1) + ".jpg");
    std::ofstream(p, std::ios::binary) << *jpeg;
    pages.push_back({{"jpeg", p.string()},
                     {"width_mm", 127.0},
                     {"height_mm", 180.0},
                     {"code", codes[k].empty() ? nlohmann::json(nullptr)
                                               : nlohmann::json{{"text", codes[k]}, {"damaged", false}}}});
    words.push_back(nlohmann::json::array({{{"text", "w" + std::to_string(k + 1)}}}));
  }
  std::ofstream(dir.path() / "document.json") << words.dump();
  nlohmann::json scan = {{"json", (dir.path() / "document.json").string()},
                         {"pdf", (dir.path() / "document.pdf").string()},
                         {"single_pages", nlohmann::json::array()},
                         {"routing", {{"pages", pages}}}};

  auto split = split_scan(scan, {"AAAAAAAAAA", "BBBBBBBBBB"}, dir.path());
  ASSERT_TRUE(split) << split.error();
  EXPECT_EQ(split->at("sheets"), 2);
  const auto& batches = split->at("batches");
  ASSERT_EQ(batches.size(), 2u);
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {{"AAAAAAAAAA", {"w2", "w3"}},
                                                                                  {"BBBBBBBBBB", {"w5"}}};
  for (std::size_t k = 0; k < expected.size(); ++k) {
    SCOPED_TRACE(k);
    const auto& b = batches.at(k);
    EXPECT_EQ(b.at("sheet"), expected[k].first);
    EXPECT_EQ(pdf_pages(b.at("pdf").get<std::string>()), expected[k].second.size());
    ASSERT_EQ(b.at("single_pages").size(), expected[k].second.size());
    for (const auto& single : b.at("single_pages")) EXPECT_EQ(pdf_pages(single.get<std::string>()), 1u);
    auto group_words = nlohmann::json::parse(read_all(b.at("json").get<std::string>()));
    ASSERT_EQ(group_words.size(), expected[k].second.size());
    for (std::size_t n = 0; n < expected[k].second.size(); ++n) {
      EXPECT_EQ(group_words.at(n).at(0).at("text"), expected[k].second[n]);
    }
  }

  // Without a known sheet the scan's own files are the one batch, and nothing new is written.
  auto unknown = split_scan(scan, {}, dir.path(), "Failed to fetch");
  ASSERT_TRUE(unknown);
  ASSERT_EQ(unknown->at("batches").size(), 1u);
  EXPECT_EQ(unknown->at("batches").at(0).at("pdf"), scan.at("pdf"));
  ASSERT_EQ(unknown->at("notes").size(), 2u);
  EXPECT_EQ(unknown->at("notes").at(0),
            "Page 1: cover sheet code CVX1:AAAAAAAAAA is not known here and the endpoint could not be asked (Failed to "
            "fetch); kept as an ordinary page.");

  // Nothing is written for a scan outside the folder scans are made in.
  fs::remove_all(dir.path() / "batch_1");
  TempDir elsewhere;
  auto refused = split_scan(scan, {"AAAAAAAAAA"}, elsewhere.path());
  EXPECT_FALSE(refused);
  EXPECT_FALSE(fs::exists(dir.path() / "batch_1"));
}

}  // namespace
