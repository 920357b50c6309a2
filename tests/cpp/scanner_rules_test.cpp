// Scanner tests: the worker's rules and text formats, the worker answer
// protocol and the PDF writer.
#include "scanner/pdf.h"
#include "scanner/rules.h"
#include "scanner_test_support.h"

using namespace corvane::scanner_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// ---------------------------------------------------------------- rules

TEST(ScannerRules, BlankRuleBoundaries) {
  struct Case {
    std::size_t alnum;
    double std_dev;
    bool blank;
  } cases[] = {{4, 14.99, true}, {5, 14.99, false}, {4, 15.0, false}, {0, 0.0, true}, {0, 200.0, false}};
  // A page is blank only with fewer than five letters or digits and a standard deviation below 15;
  // either value at its limit or above keeps the page.
  for (const auto& c : cases) EXPECT_EQ(is_blank_page(c.alnum, c.std_dev), c.blank) << c.alnum << " " << c.std_dev;
}

TEST(ScannerRules, AngleRuleIsStrictBetween135And225EitherWay) {
  struct Case {
    double angle;
    bool upside_down;
  } cases[] = {{180, true},   {135, false},  {225, false}, {135.5, true}, {224.9, true}, {-180, true},
               {-135, false}, {-225, false}, {0, false},   {90, false},   {270, false}};
  // Negative angles are judged like their positive counterparts, with both limits 135 and 225
  // excluded, and right angles never count as upside down.
  for (const auto& c : cases) EXPECT_EQ(angle_says_upside_down(c.angle), c.upside_down) << c.angle;
}

TEST(ScannerRules, RotationTest) {
  struct Case {
    std::size_t u, r;
    bool upside_down;
  } cases[] = {{25, 36, true}, {25, 35, false},     {100, 121, true},  {100, 120, false},
               {29, 40, true}, {30, 41, false},     {30, 51, true},    {0, 0, false},
               {0, 11, true},  {1000, 1021, false}, {1000, 1051, true}};
  // Neighbouring pairs pin where the rule flips: with 25 upright, 36 is upside down but 35 is not.
  // The lead needed is no fixed difference, since a lead of 11 flips at 0 and 29 but not at 30,
  // and a lead of 21 flips at 30 and 100 but not at 1000.
  for (const auto& c : cases) EXPECT_EQ(rotation_says_upside_down(c.u, c.r), c.upside_down) << c.u << "/" << c.r;
}

TEST(ScannerRules, PageReductionAndMillimetres) {
  // Widths above 1500 are scaled to 1500, with the height scaled in proportion and truncated: 3508
  // × 1500 / 2480 is 2121.77, giving 2121, and 2200 × 1500 / 1700 gives 1941; widths of 1500 or
  // less are kept.
  PixelSize s = reduced_size(2480, 3508);
  EXPECT_EQ(s.width, 1500u);
  EXPECT_EQ(s.height, 2121u);
  // Millimetres assume 300 pixels per inch, so 1500 / 300 × 25.4 is 127.
  EXPECT_DOUBLE_EQ(pixels_to_mm(s.width), 127.0);
  EXPECT_NEAR(pixels_to_mm(s.height), 179.578, 1e-9);
  EXPECT_EQ(reduced_size(1500, 2000).width, 1500u);
  EXPECT_EQ(reduced_size(1500, 2000).height, 2000u);
  EXPECT_EQ(reduced_size(1501, 3002).height, 3000u);
  EXPECT_EQ(reduced_size(1700, 2200).height, 1941u);
}

TEST(ScannerRules, AlphanumericCountIsUnicodeAware) {
  EXPECT_EQ(count_alnum(""), 0u);
  EXPECT_EQ(count_alnum("INV-001, R 25.00!"), 11u);
  // Letters with diacritics and ß count, while the euro sign and the space do not.
  EXPECT_EQ(count_alnum("Größe €"), 5u);
  EXPECT_EQ(count_alnum("\xD9\xA3\xD9\xA4 \xE6\x97\xA5"), 3u);  // Arabic-Indic digits, a CJK ideograph
  EXPECT_EQ(count_alnum("ab\xFF\xFE"
                        "c"),
            3u);  // invalid bytes are skipped
}

TEST(ScannerRules, PageFileNames) {
  // Only png, jpg, jpeg and bmp endings count as page images, in any letter case; a bare name
  // without a dot, or a further suffix, does not.
  for (const char* name : {"scan-1.png", "a.JPG", "b.jpeg", "c.Bmp"}) EXPECT_TRUE(is_page_image_name(name)) << name;
  for (const char* name : {"scan.pdf", "x.tmp", "y.tiff", "png", "scan-1.png.part"}) {
    EXPECT_FALSE(is_page_image_name(name)) << name;
  }
  EXPECT_TRUE(is_cleanup_name("old.PDF"));
  EXPECT_TRUE(is_cleanup_name("x.tmp"));
  EXPECT_FALSE(is_cleanup_name("notes.txt"));
}

TEST(ScannerRules, TextFormats) {
  EXPECT_EQ(quoted_path("/tmp/a b/scan-1.png"), "\"/tmp/a b/scan-1.png\"");
  // Each backslash and double quote inside the path gets a backslash in front before the whole is
  // wrapped in quotes.
  EXPECT_EQ(quoted_path("C:\\x\\\"y\".png"), "\"C:\\\\x\\\\\\\"y\\\".png\"");
  EXPECT_EQ(two_decimals(14.987), "14.99");
  EXPECT_EQ(two_decimals(3), "3.00");
  EXPECT_EQ(shortest_number(180.0), "180");
  EXPECT_EQ(shortest_number(-179.5), "-179.5");
  // Each broken multibyte sequence becomes one replacement character, and the valid bytes around
  // it are kept.
  EXPECT_EQ(utf8_lossy("ok\xC3(\xE2\x82"), "ok\xEF\xBF\xBD(\xEF\xBF\xBD");
}

TEST(ScannerRules, WorkerAnswerReading) {
  struct Case {
    const char* name;
    int status;
    std::string out, err;
    bool ok;
    std::string text;
  } cases[] = {
      {"progress then success", 0, "Starting scan worker for device: X\nPage has content\nSCAN_SUCCESS:{\"a\":1}\n", "",
       true, "{\"a\":1}"},
      {"CR LF", 0, "line\r\nSCAN_SUCCESS:{\"a\":1}\r\n", "", true, "{\"a\":1}"},
      {"first of two", 0, "SCAN_SUCCESS:{\"a\":1}\nSCAN_SUCCESS:{\"b\":2}\n", "", true, "{\"a\":1}"},
      {"repeated prefix and spaces", 0, "SCAN_SUCCESS:SCAN_SUCCESS:  {\"a\":1} \n", "", true, "{\"a\":1}"},
      {"no final line feed", 0, "x\nSCAN_SUCCESS:{}", "", true, "{}"},
      {"prefix not at line start", 0, "note SCAN_SUCCESS:{}\n", "oops\n", false,
       "Scan completed but output was invalid: oops\n"},
      {"failure keeps stderr whole", 1, "Initiating...\n", "Failed to start NAPS2: denied\n", false,
       "Failed to start NAPS2: denied\n"},
      {"failure even with a success line", 1, "SCAN_SUCCESS:{}\n", "boom\n", false, "boom\n"},
      {"killed", 139, "", "", false, ""},
      {"invalid UTF-8 replaced", 1, "", "bad \xFF\n", false, "bad \xEF\xBF\xBD\n"},
  };
  for (const auto& c : cases) {
    // A zero status answers with the text after the first line that starts with SCAN_SUCCESS:,
    // with repeated prefixes and surrounding spaces stripped, or else with the invalid-output
    // message followed by standard error; a nonzero status ignores standard output and returns
    // standard error whole.
    auto r = read_worker_answer(c.status, c.out, c.err);
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *r : r.error(), c.text) << c.name;
  }
}

TEST(ScannerRules, WorkerAnswerIsWrittenAsItIsRead) {
  auto through = [](const Result<std::string>& answer) {
    // Temporary files stand in for the two output streams, so the written bytes can be read back.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    int status = write_worker_answer(answer, out, err);
    auto text_of = [](std::FILE* f) {
      // After writing, the stream position equals the byte count, so the buffer is sized from it
      // and the file is rewound before the read.
      std::string t(static_cast<std::size_t>(std::ftell(f)), '\0');
      std::rewind(f);
      t.resize(std::fread(t.data(), 1, t.size(), f));
      std::fclose(f);
      return t;
    };
    std::string o = text_of(out), e = text_of(err);
    return std::make_tuple(status, o, e, read_worker_answer(status, o, e));
  };
  auto [ok_status, ok_out, ok_err, ok_read] = through(std::string(R"({"json":"a b.json"})"));
  EXPECT_EQ(ok_status, 0);
  EXPECT_EQ(ok_out, "SCAN_SUCCESS:{\"json\":\"a b.json\"}\n");
  EXPECT_EQ(ok_err, "");
  ASSERT_TRUE(ok_read);
  EXPECT_EQ(*ok_read, R"({"json":"a b.json"})");
  auto [bad_status, bad_out, bad_err, bad_read] = through(err("A scan is already in progress."));
  EXPECT_EQ(bad_status, 1);
  EXPECT_EQ(bad_out, "");
  EXPECT_EQ(bad_err, "A scan is already in progress.\n");
  ASSERT_FALSE(bad_read);
  EXPECT_EQ(bad_read.error(), "A scan is already in progress.\n");
}

// ---------------------------------------------------------------- PDF writer

TEST(ScanPdf, PagesInMillimetresWithTheJpegUntouched) {
  Sandbox box;
  std::string jpeg = slurp(kFixtures / "small.jpg");
  ASSERT_FALSE(jpeg.empty());
  // The second page carries no JPEG, so a page can be given a size without an image.
  auto pdf = build_pdf("Zelvan Scan Document", {{127.0, 179.578, jpeg}, {210, 297, {}}});
  ASSERT_TRUE(pdf) << pdf.error();
  EXPECT_NE(pdf->find(jpeg), std::string::npos) << "JPEG bytes are stored as they are";
  EXPECT_NE(pdf->find("/DCTDecode"), std::string::npos);
  spit(box.root() / "t.pdf", *pdf);
  PdfInfo info = pdf_info(box.root() / "t.pdf");
  EXPECT_EQ(info.title, "Zelvan Scan Document");
  EXPECT_EQ(info.pages, 2);
  // Points are millimetres × 72 / 25.4, so 127 mm is 360 and 179.578 mm is 509.04, while 210 × 297
  // gives 595.276 × 841.89.
  EXPECT_THAT(info.sizes, ElementsAre("360 x 509.04", "595.276 x 841.89"));
}
