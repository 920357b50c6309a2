// The scanning engine's decisions: its command line, source and mode choice,
// page names and sizes, frame assembly and the page writer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <leptonica/allheaders.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/imaging.h"
#include "scan_engine/scan_engine.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace corvane::scan_engine;
using corvane::ErrorKind;
using corvane::imaging::Image;

namespace {

// Names are sorted so that comparing them with an expected vector does not depend on the order the
// directory yields them in.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// R, G, B of a 32-bit pixel, or the grey level three times for 8 bits.
std::vector<int> pixel(const Image& image, int x, int y) {
  l_uint32 v = 0;
  pixGetPixel(image.pix(), x, y, &v);
  // An 8-bit pixel value is the grey level itself; repeating it three times lets grey and colour
  // cases share one three-number expectation.
  if (image.depth() == 8) return {static_cast<int>(v), static_cast<int>(v), static_cast<int>(v)};
  l_int32 r = 0, g = 0, b = 0;
  extractRGBValues(v, &r, &g, &b);
  return {r, g, b};
}

// A grey page of noise: PNG cannot squeeze it, so its file is large.
Image noisy_page(int w, int h) {
  Image page(pixCreate(w, h, 8));
  // The seed is fixed, so every call with the same size builds the same pixels; the writer test
  // relies on this to compare a decoded pixel with a freshly built page.
  unsigned state = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      state = state * 1103515245u + 12345u;
      // Each step is a linear congruential update, and bits 16 to 23 of the state become the grey
      // level.
      pixSetPixel(page.pix(), x, y, (state >> 16) & 0xff);
    }
  }
  return page;
}

}  // namespace

// Each case either parses or fails with the exact message and kInvalidArgument. The dpi cases show
// that 0, 19201, trailing characters, a number too large for any integer and an empty value are
// all rejected.
TEST(ScanEngineOptions, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: parsed
  } cases[] = {
      {{"-o", "p-$(n).png", "--noprofile", "--driver", "sane", "--device", "HP Jet", "--source", "feeder", "--pagesize",
        "letter", "--dpi", "150", "--bitdepth", "gray", "--deskew"},
       ""},
      {{"--output", "p.png", "--device", "d"}, ""},
      {{"-o"}, "Missing value for -o"},
      {{"-o", "p", "--device"}, "Missing value for --device"},
      {{"-o", "p", "--device", "d", "--dpi"}, "Missing value for --dpi"},
      {{"-o", "p", "--device", "d", "--dpi", "0"}, "Invalid --dpi value: 0"},
      {{"-o", "p", "--device", "d", "--dpi", "19201"}, "Invalid --dpi value: 19201"},
      {{"-o", "p", "--device", "d", "--dpi", "300x"}, "Invalid --dpi value: 300x"},
      {{"-o", "p", "--device", "d", "--dpi", "99999999999999999999"}, "Invalid --dpi value: 99999999999999999999"},
      {{"-o", "p", "--device", "d", "--dpi", ""}, "Invalid --dpi value: "},
      {{"-o", "p", "--device", "d", "--colour"}, "Unknown option: --colour"},
      {{"--device", "d"}, "Missing -o output path"},
      {{"-o", "p"}, "Missing --device"},
      {{"-o", "p", "--device", "d", "--driver", "twain"}, "Unsupported driver: twain (available: sane)"},
      {{"-o", "p", "--device", "d", "--source", "tray"}, "Unknown source: tray (use duplex, feeder or glass)"},
      {{"-o", "p", "--device", "d", "--bitdepth", "16"}, "Unknown bit depth: 16 (use color, gray or bw)"},
  };
  for (const auto& c : cases) {
    auto o = parse_options(c.args);
    // The last argument labels a failing case, which is usually the value or option under test.
    std::string shown = c.args.empty() ? "" : c.args.back();
    if (c.error.empty()) {
      ASSERT_TRUE(o) << shown << ": " << o.error();
    } else {
      ASSERT_FALSE(o) << shown;
      EXPECT_EQ(o.error(), c.error);
      EXPECT_EQ(o.error_kind(), ErrorKind::kInvalidArgument);
    }
  }
  // The first case sets every option, so parsing it again shows that each value lands in its own
  // field.
  auto full = parse_options(cases[0].args);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->output, "p-$(n).png");
  EXPECT_EQ(full->device, "HP Jet");
  EXPECT_EQ(full->source, "feeder");
  EXPECT_EQ(full->pagesize, "letter");
  EXPECT_EQ(full->dpi, 150);
  EXPECT_EQ(full->bitdepth, "gray");
  EXPECT_TRUE(full->deskew);
  // Only the output and device are given here, so the remaining fields show the defaults: glass,
  // 300 dpi, colour and no deskew.
  auto defaults = parse_options(cases[1].args);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->source, "glass");
  EXPECT_EQ(defaults->dpi, 300);
  EXPECT_EQ(defaults->bitdepth, "color");
  EXPECT_FALSE(defaults->deskew);
}

// pick_source maps the user's glass, feeder or duplex onto the device's own names. The back_first
// list shows that feeder chooses "ADF Front" even when "ADF Back" comes first. The platen list
// shows that a duplex feeder is not offered for a plain feeder request.
TEST(ScanEngineSource, DevicesOwnNames) {
  // Source lists as SANE backends offer them.
  const std::vector<std::string> sane_test = {"Flatbed", "Automatic Document Feeder"};
  const std::vector<std::string> sheet_fed = {"ADF Front", "ADF Back", "ADF Duplex"};
  const std::vector<std::string> back_first = {"ADF Back", "ADF Front", "Flatbed"};
  const std::vector<std::string> office = {"Normal", "Transparency Adapter", "ADF"};
  const std::vector<std::string> platen = {"Platen", "Document Feeder Duplex"};
  struct Case {
    const std::vector<std::string>* names;
    const char* wanted;
    const char* chosen;  // null: none
  } cases[] = {
      {&sane_test, "glass", "Flatbed"},     {&sane_test, "feeder", "Automatic Document Feeder"},
      {&sane_test, "duplex", nullptr},      {&sheet_fed, "feeder", "ADF Front"},
      {&sheet_fed, "duplex", "ADF Duplex"}, {&sheet_fed, "glass", nullptr},
      {&back_first, "feeder", "ADF Front"}, {&back_first, "glass", "Flatbed"},
      {&office, "glass", "Normal"},         {&office, "feeder", "ADF"},
      {&platen, "glass", "Platen"},         {&platen, "duplex", "Document Feeder Duplex"},
      {&platen, "feeder", nullptr},
  };
  for (const auto& c : cases) {
    auto chosen = pick_source(*c.names, c.wanted);
    if (c.chosen == nullptr) {
      EXPECT_FALSE(chosen) << c.wanted << " gave " << chosen.value_or("");
    } else {
      // value_or("(none)") makes a missing choice print readably rather than failing the
      // comparison silently.
      EXPECT_EQ(chosen.value_or("(none)"), c.chosen) << c.wanted;
    }
  }
}

TEST(ScanEngineMode, MatchesStandardNamesWithoutCase) {
  const std::vector<std::string> modes = {"Lineart", "GRAY", "Color"};
  EXPECT_EQ(pick_mode(modes, "color").value_or(""), "Color");
  EXPECT_EQ(pick_mode(modes, "gray").value_or(""), "GRAY");
  EXPECT_EQ(pick_mode(modes, "bw").value_or(""), "Lineart");
  // Neither "Binary" nor "True Gray" counts as a black-and-white mode, so no mode is chosen.
  EXPECT_FALSE(pick_mode({"Binary", "True Gray"}, "bw"));
}

TEST(ScanEnginePages, SizesAndPaths) {
  struct Size {
    const char* name;
    double w, h;
  } sizes[] = {{"a4", 210, 297},        {"A5", 148, 210}, {"Letter", 215.9, 279.4},
               {"legal", 215.9, 355.6}, {"b5", 210, 297}, {"", 210, 297}};
  // Names match without regard to case ("A5", "Letter"), and an unknown name such as "b5" or an
  // empty name gets the 210 by 297 mm size.
  for (const auto& s : sizes) {
    PageSize p = page_size_mm(s.name);
    EXPECT_DOUBLE_EQ(p.width_mm, s.w) << s.name;
    EXPECT_DOUBLE_EQ(p.height_mm, s.h) << s.name;
  }
  struct Path {
    const char* pattern;
    int n;
    const char* path;
  } paths[] = {{"/t/scan-$(n).png", 1, "/t/scan-1.png"},
               {"/t/scan-$(n).png", 12, "/t/scan-12.png"},
               {"/t/$(n)/scan-$(n).png", 3, "/t/3/scan-3.png"},
               {"/t/scan.png", 4, "/t/scan.png"},
               {"/t/$(n)$(n)", 10, "/t/1010"},
               {"/t/$(m).png", 2, "/t/$(m).png"}};
  // Every $(n) is replaced, even when two are adjacent ("/t/$(n)$(n)" with page 10 gives
  // "/t/1010"). Other $(...) text is left as it is, and a pattern without $(n) names the same path
  // for every page.
  for (const auto& p : paths) EXPECT_EQ(page_path(p.pattern, p.n), p.path) << p.pattern;
}

TEST(ScanEngineFrames, AssemblesWhatTheDeviceSends) {
  auto frame = [](FrameFormat format, int depth, int bpl, int width, int lines, std::vector<unsigned char> data) {
    Frame f;
    f.format = format;
    f.depth = depth;
    f.bytes_per_line = bpl;
    f.pixels_per_line = width;
    f.lines = lines;
    f.data = std::move(data);
    return f;
  };
  // memcpy lays the samples out in host byte order; the expected 0x12 and 0xAB show that each
  // 16-bit sample is read in machine order and only its high byte is kept.
  std::uint16_t wide[2] = {0x1234, 0xABCD};  // 16-bit samples in machine order
  std::vector<unsigned char> wide_bytes(4);
  std::memcpy(wide_bytes.data(), wide, 4);
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    int width, height, depth;
    // Worked cases follow. With bytes_per_line 3 and width 2, each line's third byte is padding,
    // so the pixel at (1,1) is 40. With lines -1, bytes_per_line 2 and 5 bytes, only two whole
    // lines are used and the last byte is dropped. Among the colour frames the green one has only
    // 2 bytes, so the page is 2 lines high.
    std::vector<int> first, last;  // pixel (0,0) and (width-1, height-1)
  } cases[] = {
      {"grey 8-bit, padded lines",
       {frame(FrameFormat::kGrey, 8, 3, 2, 2, {10, 20, 0, 30, 40, 0})},
       2,
       2,
       8,
       {10, 10, 10},
       {40, 40, 40}},
      {"grey 16-bit keeps the high byte",
       {frame(FrameFormat::kGrey, 16, 4, 2, 1, wide_bytes)},
       2,
       1,
       8,
       {0x12, 0x12, 0x12},
       {0xAB, 0xAB, 0xAB}},
      {"1-bit: set bits are black",
       {frame(FrameFormat::kGrey, 1, 1, 8, 1, {0x80})},
       8,
       1,
       8,
       {0, 0, 0},
       {255, 255, 255}},
      {"interleaved RGB", {frame(FrameFormat::kRgb, 8, 6, 2, 1, {1, 2, 3, 4, 5, 6})}, 2, 1, 32, {1, 2, 3}, {4, 5, 6}},
      {"three colour frames in any order",
       {frame(FrameFormat::kBlue, 8, 1, 1, 1, {30}), frame(FrameFormat::kRed, 8, 1, 1, 1, {10}),
        frame(FrameFormat::kGreen, 8, 1, 1, 1, {20})},
       1,
       1,
       32,
       {10, 20, 30},
       {10, 20, 30}},
      {"unknown length: whole lines only",
       {frame(FrameFormat::kGrey, 8, 2, 2, -1, {1, 2, 3, 4, 5})},
       2,
       2,
       8,
       {1, 1, 1},
       {4, 4, 4}},
      {"more data than announced", {frame(FrameFormat::kGrey, 8, 1, 1, 1, {7, 8, 9})}, 1, 1, 8, {7, 7, 7}, {7, 7, 7}},
      {"shortest colour frame sets the height",
       {frame(FrameFormat::kRed, 8, 1, 1, -1, {1, 2, 3}), frame(FrameFormat::kGreen, 8, 1, 1, -1, {1, 2}),
        frame(FrameFormat::kBlue, 8, 1, 1, -1, {1, 2, 3})},
       1,
       2,
       32,
       {1, 1, 1},
       {2, 2, 2}},
  };
  for (const auto& c : cases) {
    auto page = assemble_page(c.frames);
    ASSERT_TRUE(page) << c.name << ": " << page.error();
    EXPECT_EQ(page->width(), c.width) << c.name;
    EXPECT_EQ(page->height(), c.height) << c.name;
    // Grey and 1-bit input give 8-bit pages, and any colour input gives 32-bit pages.
    EXPECT_EQ(page->depth(), c.depth) << c.name;
    EXPECT_EQ(pixel(*page, 0, 0), c.first) << c.name;
    EXPECT_EQ(pixel(*page, c.width - 1, c.height - 1), c.last) << c.name;
  }

  // A page with no usable line (no frames, no data, less than one line, zero width) is "empty".
  // Lines too short for the width are "unreadable": 2 RGB pixels need 6 bytes and are given 4, and
  // 2 16-bit pixels need 4 bytes and are given 2. A depth of 4 is also unreadable.
  struct Bad {
    const char* name;
    std::vector<Frame> frames;
    const char* error;
  } bad[] = {
      {"no frames", {}, "the scanner sent an empty page"},
      {"no data", {frame(FrameFormat::kGrey, 8, 4, 4, 10, {})}, "the scanner sent an empty page"},
      {"less than a line", {frame(FrameFormat::kGrey, 8, 4, 4, 1, {1, 2})}, "the scanner sent an empty page"},
      {"no width", {frame(FrameFormat::kGrey, 8, 4, 0, 1, {1, 2, 3, 4})}, "the scanner sent an empty page"},
      {"lines shorter than the width needs",
       {frame(FrameFormat::kRgb, 8, 4, 2, 1, {1, 2, 3, 4})},
       "the scanner sent an unreadable page"},
      {"16-bit lines too short",
       {frame(FrameFormat::kGrey, 16, 2, 2, 1, {1, 2})},
       "the scanner sent an unreadable page"},
      {"depth 4", {frame(FrameFormat::kGrey, 4, 1, 2, 1, {0xff})}, "the scanner sent an unreadable page"},
  };
  for (const auto& b : bad) {
    auto page = assemble_page(b.frames);
    ASSERT_FALSE(page) << b.name;
    EXPECT_EQ(page.error(), b.error) << b.name;
  }
}

TEST(ScanEngineWriter, PageAppearsWholeUnderItsNameOnly) {
  corvane::test::TempDir dir("scan-engine-writer");
  fs::path path = dir / "scan-1.png";
  ASSERT_TRUE(write_page_png(noisy_page(64, 32), 150, path));
  // Only the final name may exist after the write, so no temporary or partial file is left beside
  // it.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"scan-1.png"});
  auto back = corvane::imaging::decode_file(path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width(), 64);
  EXPECT_EQ(back->height(), 32);
  // The 150 passed to the writer is stored as the file's resolution.
  EXPECT_EQ(pixGetXRes(back->pix()), 150);
  EXPECT_EQ(pixel(*back, 5, 5), pixel(noisy_page(64, 32), 5, 5));

  // A folder that does not exist: the system's reason, nothing left behind.
  auto missing = write_page_png(noisy_page(8, 8), 300, dir / "gone" / "scan-1.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Cannot write page image " + (dir / "gone" / "scan-1.png").string() +
                                 ": No such file or directory (os error 2)");
  // The writer does not create the missing folder.
  EXPECT_FALSE(fs::exists(dir / "gone"));
}

// The page file must not be reported written when the data never reached the
// disk. A file-size limit makes the writes fail part-way, as a full disk
// would; the earlier page of the same name must survive untouched.
TEST(ScanEngineWriter, FailedWriteLeavesNothingAndKeepsTheOldPage) {
  corvane::test::TempDir dir("scan-engine-full");
  fs::path path = dir / "scan-1.png";
  // A first, smaller page of the same name is written, and its size is kept to show later that it
  // survived.
  ASSERT_TRUE(write_page_png(noisy_page(16, 16), 300, path));
  auto before = fs::file_size(path);

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process when a write passes the size limit. Ignoring it makes that
  // write fail with "File too large" instead, so the writer sees an ordinary error.
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit small = saved;
  // A 300 by 300 noise page holds about 90000 nearly incompressible grey bytes, far above this
  // 4096-byte limit.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the signal action are restored before any assertion, because a failing ASSERT
  // returns early and would leave the process limited.
  auto written = write_page_png(noisy_page(300, 300), 300, path);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old_action, nullptr);

  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Cannot write page image " + path.string() + ": File too large (os error 27)");
  // The failed write leaves no stray file, and the old page keeps its size.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"scan-1.png"});
  EXPECT_EQ(fs::file_size(path), before);
}
