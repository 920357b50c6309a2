#include "ocr/ocr.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "imaging/imaging.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace corvane;
using namespace corvane::ocr;

namespace {

const fs::path kFixtures = fs::path(CORVANE_SOURCE_DIR) / "tests" / "fixtures" / "ocr";

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("ocr_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

imaging::Image fixture(const std::string& name) {
  auto img = imaging::decode_file(kFixtures / name);
  EXPECT_TRUE(img) << img.error();
  return img ? std::move(*img) : imaging::Image();
}

// The fixture saved in another format with Leptonica.
fs::path save_as(const imaging::Image& img, l_int32 format, const fs::path& path) {
  EXPECT_EQ(pixWrite(path.c_str(), img.pix(), format), 0);
  return path;
}

fs::path save_jpeg(const imaging::Image& img, const fs::path& path) {
  auto w = imaging::write_jpeg(img, path, 95);
  EXPECT_TRUE(w) << (w ? "" : w.error());
  return path;
}

std::vector<std::string> texts_of(const json& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(w.at("text").get<std::string>());
  return out;
}

json parse_page(const Result<std::string>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? json::parse(*r) : json();
}

size_t alnum_count(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += std::isalnum(c) ? 1 : 0;
  return n;
}

const std::vector<std::string> kTwoLines = {"Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot"};

}  // namespace

// ---- Word and page JSON ------------------------------------------------------

TEST(OcrJson, NumbersAreShortestDecimalsWithoutExponent) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {12.0f, "12"},
      {40.5f, "40.5"},
      {88.0f, "88"},
      {16.25f, "16.25"},
      {120.0f, "120"},
      {7.25f, "7.25"},
      {0.1f, "0.1"},
      {0.0f, "0"},
      {-0.0f, "0"},
      {1e10f, "10000000000"},
      {1e-7f, "0.0000001"},
      {2.5e-3f, "0.0025"},
      {std::numeric_limits<float>::quiet_NaN(), "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_number(c.value), c.text);
  }
  // Whatever the value, the text reads back as the same single-precision number.
  for (float v : {0.3f, 123.456f, 1.0f / 3.0f, 3.4028235e38f}) {
    const std::string s = format_number(v);
    EXPECT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    EXPECT_EQ(std::strtof(s.c_str(), nullptr), v) << s;
  }
}

TEST(OcrJson, WordObjectKeyOrderEscapingAndLineBreaks) {
  Word w{"12\"", 12.0f, 40.5f, 88.0f, 16.25f};
  EXPECT_EQ(word_json(w), R"({"text":"12\"","x":12,"y":40.5,"w":88,"h":16.25})");

  const struct {
    const char* text;
    const char* json_text;
  } cases[] = {
      {"C:\\DATA", R"("C:\\DATA")"},
      {"in\r\nch\nes\r", R"("inches")"},
      {"tab\there", R"("tab\there")"},
      {"bell\x07", R"("bell\u0007")"},
      {"R\xC3\xA9sum\xC3\xA9", "\"R\xC3\xA9sum\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_string(c.text), c.json_text);
  }
  // A list of awkward words still parses, and the texts come back without line breaks.
  std::vector<Word> words = {{"a\"b", 1, 2, 3, 4}, {"c\\d", 5, 6, 7, 8}, {"e\nf", 0.5f, 0, 1, 1}};
  const json parsed = json::parse(word_list_json(words));
  EXPECT_EQ(texts_of(parsed), (std::vector<std::string>{"a\"b", "c\\d", "ef"}));
  EXPECT_EQ(word_list_json({}), "[]");
}

TEST(OcrJson, PageResultSpacing) {
  EXPECT_EQ(page_result_json(320, 240, {}), R"({"width":320, "height":240, "words":[]})");
  EXPECT_EQ(
      page_result_json(3, 4, {{"x", 1, 2, 3, 4}, {"y", 5, 6, 7, 8}}),
      R"({"width":3, "height":4, "words":[{"text":"x","x":1,"y":2,"w":3,"h":4},{"text":"y","x":5,"y":6,"w":7,"h":8}]})");
}

// ---- process_ocr_winrt: the decoder choice and its refusals -------------------

TEST(OcrCommand, RefusesWhatIsNotPngOrJpeg) {
  TempDir dir;
  const std::string unsupported = "Unsupported file format. Please upload a valid PNG or JPG image.";
  const std::string pdf = "PDF files are not natively supported by Windows OCR. Please upload a PNG or JPG.";
  imaging::Image img = fixture("two_lines.png");
  const struct {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"empty", "", unsupported},
      {"two-bytes.jpg", "\xFF\xD8", unsupported},
      {"three-bytes.png", "\x89PN", unsupported},
      {"scan.pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj\n", pdf},
      {"notes.txt", "Alpha Bravo Charlie", unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir / c.name, c.bytes);
    auto r = process_ocr_winrt((dir / c.name).string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Formats the scan worker accepts are still refused by the command.
  for (auto [format, name] : {std::pair{IFF_GIF, "page.gif"}, {IFF_BMP, "page.bmp"}, {IFF_TIFF_ZIP, "page.tiff"}}) {
    SCOPED_TRACE(name);
    auto r = process_ocr_winrt(save_as(img, format, dir / name).string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), unsupported);
  }
}

TEST(OcrCommand, ReadAndDecodeFailuresKeepTheirPrefixes) {
  TempDir dir;
  auto missing = process_ocr_winrt((dir / "gone.png").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to read temp file: No such file or directory");

  auto directory = process_ocr_winrt((dir / "").string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().rfind("Failed to read temp file: ", 0), 0u) << directory.error();

  // Exactly the three JPEG marker bytes go to the JPEG decoder, which fails.
  write_bytes(dir / "stub", "\xFF\xD8\xFF");
  auto stub = process_ocr_winrt((dir / "stub").string());
  ASSERT_FALSE(stub);
  EXPECT_EQ(stub.error().rfind("Decoder CreateWithIdAsync error: ", 0), 0u) << stub.error();

  // A PNG whose header is intact but whose pixels are cut off.
  std::string png;
  {
    std::ifstream in(kFixtures / "two_lines.png", std::ios::binary);
    png.assign(std::istreambuf_iterator<char>(in), {});
  }
  write_bytes(dir / "cut.png", png.substr(0, png.size() / 2));
  auto cut = process_ocr_winrt((dir / "cut.png").string());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().rfind("GetSoftwareBitmapAsync error: ", 0), 0u) << cut.error();
}

TEST(OcrCommand, ImagesBeyondTheEngineLimitAreRefused) {
  TempDir dir;
  imaging::Image strip(pixCreate(40000, 8, 1));  // a few hundred bytes as PNG
  const fs::path p = save_as(strip, IFF_PNG, dir / "strip.png");
  const std::string limit = "The image is larger than the recognition engine's maximum dimension of 32767 pixels.";
  auto cmd = process_ocr_winrt(p.string());
  ASSERT_FALSE(cmd);
  EXPECT_EQ(cmd.error(), limit);
  auto angle = ocr_image_with_angle(p);
  ASSERT_FALSE(angle);
  EXPECT_EQ(angle.error(), "Failed to recognize text: " + limit);
}

// ---- process_ocr_winrt: recognition -----------------------------------------

TEST(OcrCommand, TwoLinesOfThreeWordsInReadingOrder) {
  const json page = parse_page(process_ocr_winrt((kFixtures / "two_lines.png").string()));
  EXPECT_EQ(page.at("width"), 760);
  EXPECT_EQ(page.at("height"), 200);
  const json& words = page.at("words");
  ASSERT_EQ(texts_of(words), kTwoLines);
  for (size_t i = 0; i < 3; ++i) {
    // First line above the second; left to right within a line.
    EXPECT_LT(words[i]["y"].get<double>() + words[i]["h"].get<double>(), words[i + 3]["y"].get<double>() + 1);
    if (i > 0) {
      EXPECT_GT(words[i]["x"].get<double>(), words[i - 1]["x"].get<double>());
    }
    EXPECT_GT(words[i]["w"].get<double>(), 0);
    EXPECT_GT(words[i]["h"].get<double>(), 20);  // 44 px type
  }
  // Key order and spacing exactly as the UI expects them.
  const std::string raw = *process_ocr_winrt((kFixtures / "two_lines.png").string());
  EXPECT_EQ(raw.rfind(R"({"width":760, "height":200, "words":[{"text":"Alpha","x":)", 0), 0u) << raw;
}

TEST(OcrCommand, JpegIsRecognisedByContentWhateverItsName) {
  TempDir dir;
  imaging::Image img = fixture("two_lines.png");
  for (const char* name : {"PAGE.JPG", "page", "page.png"}) {
    SCOPED_TRACE(name);
    const json page = parse_page(process_ocr_winrt(save_jpeg(img, dir / name).string()));
    EXPECT_EQ(page.at("width"), 760);
    EXPECT_EQ(texts_of(page.at("words")), kTwoLines);
  }
}

TEST(OcrCommand, BlankImageHasItsSizeAndNoWords) {
  TempDir dir;
  Pix* white = pixCreate(320, 240, 8);
  pixSetAllArbitrary(white, 255);
  imaging::Image img(white);
  save_as(img, IFF_PNG, dir / "blank.png");
  auto r = process_ocr_winrt((dir / "blank.png").string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, R"({"width":320, "height":240, "words":[]})");
}

TEST(OcrCommand, QuotationMarksAndBackslashesStayValidJson) {
  const json page = parse_page(process_ocr_winrt((kFixtures / "quotes.png").string()));
  const auto texts = texts_of(page.at("words"));
  bool quote = false, backslash = false;
  for (const auto& t : texts) {
    quote = quote || t.find('"') != std::string::npos;
    backslash = backslash || t.find('\\') != std::string::npos;
  }
  EXPECT_TRUE(quote) << page.dump();
  EXPECT_TRUE(backslash) << page.dump();
}

// ---- ocr_image_with_angle ----------------------------------------------------

TEST(OcrWithAngle, AcceptsEveryFormatLeptonicaDecodes) {
  TempDir dir;
  imaging::Image img = fixture("two_lines.png");
  const std::vector<fs::path> files = {kFixtures / "two_lines.png", save_as(img, IFF_GIF, dir / "page.gif"),
                                       save_as(img, IFF_BMP, dir / "page.bmp"),
                                       save_as(img, IFF_TIFF_ZIP, dir / "page.tif"), save_jpeg(img, dir / "page.jpg")};
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    auto r = ocr_image_with_angle(f);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(texts_of(json::parse(r->words_json)), kTwoLines);
    EXPECT_EQ(r->text, "Alpha Bravo Charlie\nDelta Echo Foxtrot");
  }
}

TEST(OcrWithAngle, ErrorsKeepTheirPrefixes) {
  TempDir dir;
  auto missing = ocr_image_with_angle(dir / "gone.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to get StorageFile: No such file or directory");

  write_bytes(dir / "notes.txt", "not a picture at all");
  auto text = ocr_image_with_angle(dir / "notes.txt");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "Failed to create decoder: unrecognised image format");

  write_bytes(dir / "scan.pdf", "%PDF-1.7\n1 0 obj\n<<>>\nendobj\n");
  auto pdf = ocr_image_with_angle(dir / "scan.pdf");
  ASSERT_FALSE(pdf);
  EXPECT_EQ(pdf.error().rfind("Failed to create decoder: ", 0), 0u) << pdf.error();
}

TEST(OcrWithAngle, BlankPageHasNoTextAndNoAngle) {
  TempDir dir;
  Pix* white = pixCreate(600, 400, 8);
  pixSetAllArbitrary(white, 255);
  imaging::Image img(white);
  auto r = ocr_image_with_angle(save_as(img, IFF_PNG, dir / "blank.png"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "");
  EXPECT_EQ(r->angle, 0.0);
  EXPECT_EQ(r->words_json, "[]");
}

// ---- Turned pages: the angle, and the contract the orientation choices rely on

// The letter fixture turned 0, 90, 180 and 270 degrees clockwise, recognised
// once for the tests below (four calls in flight at once, as the desk does).
class TurnedLetter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    imaging::Image letter = fixture("letter.png");
    results_ = new std::vector<Result<AngleResult>>(4, Result<AngleResult>(err("not run")));
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
      auto turned = imaging::rotate_quarter(letter, k * 90);
      ASSERT_TRUE(turned);
      const fs::path p = save_jpeg(*turned, dir_ / ("turn_" + std::to_string(k * 90) + ".jpg"));
      threads.emplace_back([p, k] { (*results_)[static_cast<size_t>(k)] = ocr_image_with_angle(p); });
    }
    for (auto& t : threads) t.join();
  }
  static void TearDownTestSuite() {
    delete results_;
    results_ = nullptr;
  }
  static const AngleResult& turned(int degrees) {
    const auto& r = (*results_)[static_cast<size_t>(degrees / 90)];
    EXPECT_TRUE(r) << r.error();
    static const AngleResult none;
    return r ? *r : none;
  }

  static inline TempDir dir_;
  static inline std::vector<Result<AngleResult>>* results_ = nullptr;
};

TEST_F(TurnedLetter, ReportsTheTextAngle) {
  for (int degrees : {0, 90, 180, 270}) {
    SCOPED_TRACE(degrees);
    EXPECT_NEAR(turned(degrees).angle, degrees, 1.0);
  }
  // Callers that need only the words can skip the detection; the words are the same.
  auto words_only = ocr_image_with_angle(dir_ / "turn_180.jpg", TextAngle::kSkip);
  ASSERT_TRUE(words_only) << words_only.error();
  EXPECT_EQ(words_only->angle, 0.0);
  EXPECT_EQ(words_only->words_json, turned(180).words_json);
}

TEST_F(TurnedLetter, OnlyUprightTextIsReported) {
  const AngleResult& upright = turned(0);
  const size_t words0 = json::parse(upright.words_json).size();
  const size_t letters0 = alnum_count(upright.text);
  // The letter has 98 words and about 450 letters and digits.
  EXPECT_GE(words0, 90u);
  EXPECT_GE(letters0, 400u);
  for (int degrees : {90, 180, 270}) {
    SCOPED_TRACE(degrees);
    const size_t words = json::parse(turned(degrees).words_json).size();
    const size_t letters = alnum_count(turned(degrees).text);
    // The inbound desk keeps the attempt with the most words: a clear margin.
    EXPECT_LT(words * 2, words0);
    // The scan worker's rule, upright page (u) against its turned copy (r):
    // the turned copy must never look like the better reading.
    EXPECT_TRUE(letters0 > letters + 20 && letters0 > letters * 1.05) << letters0 << " vs " << letters;
  }
}

// ---- The engine pool ---------------------------------------------------------

TEST(OcrPool, ConcurrentCallsGiveTheSameAnswers) {
  const std::string path = (kFixtures / "two_lines.png").string();
  const std::string expected = *process_ocr_winrt(path);
  std::vector<std::string> got(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = process_ocr_winrt(path);
      got[i] = r ? *r : r.error();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, expected);
}

TEST(OcrPool, MissingLanguageIsAnEngineCreationError) {
  configure("zz-not-installed");
  auto cmd = process_ocr_winrt((kFixtures / "two_lines.png").string());
  auto angle = ocr_image_with_angle(kFixtures / "two_lines.png");
  configure("");  // back to the default, eng
  ASSERT_FALSE(cmd);
  EXPECT_EQ(cmd.error().rfind("OcrEngine create error: ", 0), 0u) << cmd.error();
  EXPECT_NE(cmd.error().find("zz-not-installed"), std::string::npos) << cmd.error();
  ASSERT_FALSE(angle);
  EXPECT_EQ(angle.error().rfind("Failed to create OcrEngine: ", 0), 0u) << angle.error();

  const json page = parse_page(process_ocr_winrt((kFixtures / "two_lines.png").string()));
  EXPECT_EQ(texts_of(page.at("words")), kTwoLines);
}
