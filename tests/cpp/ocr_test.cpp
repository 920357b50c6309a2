#include "ocr/ocr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <leptonica/allheaders.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "imaging/imaging.h"
#include "temp_dir.h"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;
using namespace corvane;
using namespace corvane::ocr;

namespace {

const fs::path kFixtures = fs::path(CORVANE_SOURCE_DIR) / "tests" / "fixtures" / "ocr";

// One private folder per test, removed afterwards.
class TempDir : public corvane::test::TempDir {
 public:
  TempDir() : corvane::test::TempDir("ocr-test") {}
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

// ---- A scanned page: every word of upright blocks, nothing of turned ones ------

namespace {

std::vector<std::string> split_words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// How many of the drawn words are among the recognised ones (each recognised
// word matches once).
size_t words_found(const std::vector<std::string>& truth, const std::vector<std::string>& got) {
  std::map<std::string, int> bag;
  for (const auto& w : got) ++bag[w];
  size_t hit = 0;
  for (const auto& w : truth) {
    auto it = bag.find(w);
    if (it != bag.end() && it->second > 0) {
      --it->second;
      ++hit;
    }
  }
  return hit;
}

// The text the tesseract program prints for an image at its defaults, with
// one OpenMP thread as the engines here use.
std::string tesseract_cli_text(const fs::path& image, const fs::path& out_file) {
  std::vector<std::string> env = {"OMP_THREAD_LIMIT=1"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "OMP_THREAD_LIMIT=", 17) != 0) env.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {"tesseract", image.string(), "stdout"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "tesseract", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(spawned, 0) << "the tesseract program (package tesseract-ocr) is needed";
  if (spawned != 0) return {};
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(out_file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// invoice_scan.jpg (make-fixtures.sh): a 300-dpi scan with grain, blur, a
// 1.5 degree skew and JPEG 70 artefacts, on which Tesseract scores several
// correct words below 60. Recognised once in each quarter turn.
class ScannedInvoice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    imaging::Image page = fixture("invoice_scan.jpg");
    std::ifstream truth(kFixtures / "invoice_scan.txt");
    truth_ = new std::vector<std::string>(split_words(std::string(std::istreambuf_iterator<char>(truth), {})));
    turns_ = new std::vector<Result<Recognition>>(4, Result<Recognition>(err("not run")));
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
      auto turned = imaging::rotate_quarter(page, k * 90);
      ASSERT_TRUE(turned);
      threads.emplace_back([k, img = std::move(*turned)] { (*turns_)[static_cast<size_t>(k)] = recognise(img); });
    }
    for (auto& t : threads) t.join();
  }
  static void TearDownTestSuite() {
    delete turns_;
    delete truth_;
  }
  static const Recognition& turned(int degrees) {
    const auto& r = (*turns_)[static_cast<size_t>(degrees / 90)];
    EXPECT_TRUE(r) << r.error();
    static const Recognition none;
    return r ? *r : none;
  }
  static std::vector<std::string> texts(const Recognition& r) {
    std::vector<std::string> out;
    for (const auto& w : r.words) out.push_back(w.text);
    return out;
  }

  static inline std::vector<std::string>* truth_ = nullptr;
  static inline std::vector<Result<Recognition>>* turns_ = nullptr;
};

TEST_F(ScannedInvoice, UprightFindsWhatTheTesseractProgramFinds) {
  TempDir dir;
  const auto cli = split_words(tesseract_cli_text(kFixtures / "invoice_scan.jpg", dir / "cli.txt"));
  const size_t ours = words_found(*truth_, texts(turned(0)));
  const size_t peer = words_found(*truth_, cli);
  ASSERT_GE(truth_->size(), 100u);
  EXPECT_GE(peer, truth_->size() * 4 / 5) << "the fixture is meant to be readable";
  EXPECT_GE(ours + 1, peer) << "ours " << ours << ", tesseract program " << peer << " of " << truth_->size();
}

TEST_F(ScannedInvoice, WordsOfUprightBlocksAreKeptWhateverTheirConfidence) {
  const Recognition& r = turned(0);
  size_t doubtful_kept = 0;
  for (const auto& c : r.candidates) {
    EXPECT_TRUE(c.upright_block) << c.word.text << " at confidence " << c.confidence;
    if (c.confidence < 60) ++doubtful_kept;
  }
  // The words a per-word cut-off at 60 would have dropped are reported.
  EXPECT_GE(doubtful_kept, 3u);
  EXPECT_EQ(r.words.size(), r.candidates.size());
  // Among them the SKUs the scan blurred.
  const auto got = texts(r);
  for (const char* sku : {"KS-1042", "KS-8043", "KS-4015"}) {
    EXPECT_NE(std::find(got.begin(), got.end(), sku), got.end()) << sku;
  }
}

TEST_F(ScannedInvoice, TurnedCopiesReportLittleAndTheMostWordsRulePicksUpright) {
  const size_t upright = turned(0).words.size();
  for (int degrees : {90, 180, 270}) {
    SCOPED_TRACE(degrees);
    EXPECT_LE(turned(degrees).words.size() * 3, upright) << turned(degrees).text;
  }
  // The inbound desk, given the page turned by `r` quarters, tries it turned
  // by a further 0..3 quarters and keeps the attempt with the most words,
  // the earlier on a tie; the attempt that brings the page upright must win.
  for (int r = 0; r < 4; ++r) {
    SCOPED_TRACE(r * 90);
    int best = 0;
    size_t best_count = 0;
    for (int k = 0; k < 4; ++k) {
      const size_t n = turned(((r + k) % 4) * 90).words.size();
      if (k == 0 || n > best_count) {
        best = k;
        best_count = n;
      }
    }
    EXPECT_EQ(best, (4 - r) % 4);
  }
}

// ---- The desk's four orientations ---------------------------------------------

namespace {

// The page as the desk turns it: a quarter turn clockwise of the previous
// attempt, re-encoded as JPEG.
imaging::Image desk_turn(const imaging::Image& previous) {
  auto turned = imaging::rotate_quarter(previous, 90);
  EXPECT_TRUE(turned);
  auto jpeg = imaging::encode_jpeg(*turned, 95);
  EXPECT_TRUE(jpeg);
  auto back = imaging::decode_memory(*jpeg);
  EXPECT_TRUE(back);
  return back ? std::move(*back) : imaging::Image();
}

// Most words wins, the earlier attempt on a tie; -1 when none has a word.
int most_words(const std::vector<std::vector<Word>>& attempts) {
  int best = -1;
  size_t most = 0;
  for (size_t k = 0; k < attempts.size(); ++k) {
    if (attempts[k].size() > most) {
      most = attempts[k].size();
      best = static_cast<int>(k);
    }
  }
  return best;
}

struct TurnedPage {
  std::string fixture;
  int degrees;  // how far the page given to the desk is turned clockwise
};

class FourOrientations : public ::testing::TestWithParam<TurnedPage> {};

}  // namespace

// The four attempts recognised the fast way (in flight at once, sideways
// layouts not recognised) and in full one after another: every attempt's
// words, and so the choice, are the same; the choice brings the page upright.
TEST_P(FourOrientations, FastStepEqualsRecognisingAllFourInFull) {
  const TurnedPage& tp = GetParam();
  std::vector<imaging::Image> attempts;
  auto given = imaging::rotate_quarter(fixture(tp.fixture), tp.degrees);
  ASSERT_TRUE(given);
  attempts.push_back(std::move(*given));
  for (int k = 1; k < 4; ++k) attempts.push_back(desk_turn(attempts.back()));

  std::vector<Result<Recognition>> fast(4, Result<Recognition>(err("not run")));
  std::vector<std::thread> threads;
  for (size_t k = 0; k < 4; ++k)
    threads.emplace_back([&, k] { fast[k] = recognise(attempts[k], Effort::kSkipSideways); });
  for (auto& t : threads) t.join();

  std::vector<std::vector<Word>> fast_words, full_words;
  size_t skipped = 0;
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE("attempt " + std::to_string(k));
    auto full = recognise(attempts[k], Effort::kFull);
    ASSERT_TRUE(fast[k]) << fast[k].error();
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(word_list_json(fast[k]->words), word_list_json(full->words));
    EXPECT_EQ(fast[k]->text, full->text);
    // A skipped attempt is one the full recognition found words on but reported none.
    if (fast[k]->candidates.empty() && !full->candidates.empty()) ++skipped;
    fast_words.push_back(fast[k]->words);
    full_words.push_back(full->words);
  }
  EXPECT_EQ(most_words(fast_words), most_words(full_words));
  EXPECT_EQ(most_words(fast_words), (4 - tp.degrees / 90) % 4);
  EXPECT_GE(skipped, 1u) << "the sideways attempts are meant to be skipped";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FourOrientations,
                         ::testing::Values(TurnedPage{"invoice_scan.jpg", 0}, TurnedPage{"invoice_scan.jpg", 90},
                                           TurnedPage{"invoice_scan.jpg", 180}, TurnedPage{"invoice_scan.jpg", 270},
                                           TurnedPage{"letter.png", 0}, TurnedPage{"letter.png", 90},
                                           TurnedPage{"letter.png", 180}, TurnedPage{"letter.png", 270},
                                           TurnedPage{"two_lines.png", 0}, TurnedPage{"two_lines.png", 90},
                                           TurnedPage{"two_lines.png", 180}, TurnedPage{"two_lines.png", 270}),
                         [](const ::testing::TestParamInfo<TurnedPage>& info) {
                           std::string name = info.param.fixture.substr(0, info.param.fixture.find('.'));
                           return name + "_" + std::to_string(info.param.degrees);
                         });

// A page held upside down whose lower part carries an upright letter (a
// delivery note with a slip stapled on the right way up): the page as a
// whole reads upside down, but the letter's blocks are upright and their
// words are reported exactly as a full recognition reports them.
TEST(MixedPage, UprightBlocksOnAPageThatReadsUpsideDownAreKept) {
  auto top = imaging::rotate_quarter(fixture("invoice_scan.jpg"), 180);
  ASSERT_TRUE(top);
  const imaging::Image whole_letter = fixture("letter.png");
  // The letter's first six lines: small enough that the page as a whole
  // still reads upside down.
  Box* slip = boxCreate(0, 0, whole_letter.width(), 400);
  const imaging::Image letter(pixClipRectangle(whole_letter.pix(), slip, nullptr));
  boxDestroy(&slip);
  const int width = top->width();
  const int height = top->height() + letter.height();
  Pix* page = pixCreate(width, height, 8);
  ASSERT_NE(page, nullptr);
  pixSetAllArbitrary(page, 255);
  auto top_grey = imaging::to_grey(*top);
  auto letter_grey = imaging::to_grey(letter);
  ASSERT_TRUE(top_grey && letter_grey);
  pixRasterop(page, 0, 0, top_grey->width(), top_grey->height(), PIX_SRC, top_grey->pix(), 0, 0);
  pixRasterop(page, 0, top_grey->height(), letter_grey->width(), letter_grey->height(), PIX_SRC, letter_grey->pix(), 0,
              0);
  const imaging::Image mixed(page);
  ASSERT_TRUE(reads_upside_down(mixed)) << "the page is meant to read upside down as a whole";

  auto fast = recognise(mixed, Effort::kSkipSideways);
  auto full = recognise(mixed, Effort::kFull);
  ASSERT_TRUE(fast) << fast.error();
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(word_list_json(fast->words), word_list_json(full->words));
  const auto words = split_words(fast->text);
  EXPECT_GE(words.size(), 50u) << fast->text;
  EXPECT_GE(words_found({"Delivery", "note", "4471", "Corvane", "Please", "check", "every", "carton"}, words), 7u)
      << fast->text;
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
