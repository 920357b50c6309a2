// Scanner module: the worker's rules, provisioning, the log and lock, the
// worker pipeline on a fake engine, the scan command's child hand-off, and
// discovery and scans on SANE's `test` backend through corvane-scan-engine.
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "common/paths.h"
#include "common/process.h"
#include "imaging/imaging.h"
#include "ocr/ocr.h"
#include "scanner/engine.h"
#include "scanner/lock.h"
#include "scanner/pdf.h"
#include "scanner/rules.h"
#include "scanner/scanner.h"
#include "scanner/worker.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace corvane::scanner;
using corvane::err;
using corvane::Result;
using corvane::run_process;
using corvane::ScannerLog;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Fixtures are read from the source tree, while kBuild is where the tests look for the built
// engine archive under resources.
const fs::path kFixtures = fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/scanner";
const fs::path kBuild = CORVANE_BINARY_DIR;

// Reads the whole file as bytes. A missing file gives an empty string rather than an error, which
// FakeEngine::calls relies on when the engine never ran.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parent folders are created first, so files can be written at any depth. Binary mode keeps JPEG
// bytes and CR LF as they are. The stream is a temporary, so the file is flushed and closed before
// the call returns.
void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Splits on '\n' only. A trailing newline adds no empty last line, and any '\r' stays at the end
// of its line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
  // Sets both the access and the modification time to whole seconds, dropping the sub-second part
  // of t. ASSERT_EQ needs a void function, which this is; on failure it returns from set_mtime,
  // not from the calling test.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  timeval tv[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

// A private folder and the options that point the module into it. The
// variables it sets are for child processes (the scan worker, the engine)
// only: the module itself reads none. Everything is put back when the test
// ends.
class Sandbox {
 public:
  // dir_ is declared before root_, so it is built first and root_ can copy its path. The tmp
  // folder exists before TMPDIR points at it, so child processes find it in place.
  Sandbox() : root_(dir_.path()) {
    fs::create_directories(tmp());
    set("TMPDIR", tmp().string());
    set("XDG_DATA_HOME", (root_ / "data").string());
    set("XDG_CONFIG_HOME", (root_ / "config").string());
    set("CORVANE_APP_IDENTIFIER", "test.corvane");
  }
  // Restores in the reverse order of set(). When one name was set twice, such as SANE_CONFIG_DIR
  // after repeated use_sane_test_backend calls, the value saved first, the one from before the
  // test, is applied last and wins.
  ~Sandbox() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  // Records the previous value, or nullopt when the variable was unset, before overwriting it, so
  // the destructor can put it back or unset it.
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  fs::path root() const { return root_; }
  // XDG_DATA_HOME joined with the app identifier set in the constructor. engine() derives the
  // scan-engine folder from this path.
  fs::path data_dir() const { return root_ / "data/test.corvane"; }
  // Points the worker at the sandbox's tmp folder for scratch and output, and at data_dir for the
  // engine. The third member is left default.
  ScanOptions options() const { return ScanOptions{tmp().string(), data_dir(), {}}; }
  EngineLocation engine() const { return engine_location(data_dir(), tmp()); }
  ScannerLog log() const { return ScannerLog(tmp()); }
  fs::path tmp() const { return root_ / "tmp"; }
  // Tests compare against these paths, so the log and the lock must land in tmp under exactly
  // these names.
  fs::path log_file() const { return tmp() / "corvane_scanner.log"; }
  fs::path lock_file() const { return tmp() / "corvane_scanner.lock"; }

  // A SANE configuration that offers only the `test` backend (or nothing)
  // with pages that have content. libsane reads SANE_CONFIG_DIR once per
  // process, so every test shares one folder and only its files change.
  void use_sane_test_backend(bool enabled = true) {
    // Being static, the folder is created once and kept for the life of the test process, which
    // matches libsane reading its configuration location only once. Each call rewrites the files
    // in place.
    static const corvane::test::TempDir sane_dir("scanner-test-sane");
    const fs::path& dir = sane_dir.path();
    // An empty dll.conf enables no backend, which is how NoScannerIsAnEmptyList gets an empty
    // device list.
    spit(dir / "dll.conf", enabled ? "test\n" : "");
    // Two devices give the test:0 and test:1 ids that discovery checks.
    spit(dir / "test.conf", "number_of_devices 2\ntest-picture \"Grid\"\n");
    set("SANE_CONFIG_DIR", dir.string());
  }

 private:
  corvane::test::TempDir dir_{"scanner-test"};  // removed with everything in it when the test ends
  fs::path root_;
  // Pairs of name and previous value, in the order set() was called. nullopt marks a variable that
  // did not exist before.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string capture_stdout(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

// pages stays -1 when pdfinfo fails or prints no Pages line, so a test comparing page counts fails
// visibly instead of matching zero.
struct PdfInfo {
  std::string title;
  int pages = -1;
  std::vector<std::string> sizes;  // "360 x 465.84 pts" per page
};

// -f 1 -l 100 makes pdfinfo also print a "Page N size" line for each of the first 100 pages. Each
// output line is split at its first colon into key and value.
PdfInfo pdf_info(const fs::path& pdf) {
  PdfInfo info;
  auto r = run_process("/usr/bin/pdfinfo", {"-f", "1", "-l", "100", pdf.string()});
  if (!r || r->exit_status != 0) return info;
  // Skips the spaces pdfinfo uses to align values. A line with nothing after the colon gives an
  // empty string.
  auto value_after = [](const std::string& line, std::size_t colon) {
    std::size_t start = line.find_first_not_of(' ', colon + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  };
  for (const auto& line : lines_of(r->out)) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    if (key == "Title") info.title = value_after(line, colon);
    if (key == "Pages") info.pages = std::stoi(value_after(line, colon));
    // Matches keys such as "Page    1 size" whatever the padding. The value is cut at " pts",
    // dropping any paper name after it, so "360 x 465.84 pts (A4)"-style text becomes "360 x
    // 465.84". A value without " pts" is kept whole, since find then returns npos.
    if (key.rfind("Page ", 0) == 0 && key.size() > 5 && key.substr(key.size() - 5) == " size") {
      std::string v = value_after(line, colon);
      info.sizes.push_back(v.substr(0, v.find(" pts")));
    }
  }
  return info;
}

// Probes recognition on a fixture with known text. An error or empty text makes the recognition
// test skip instead of fail.
bool ocr_available() {
  auto r = corvane::ocr::ocr_image_with_angle(kFixtures / "invoice_page.png");
  return r && !r->text.empty();
}

}  // namespace

// ---------------------------------------------------------------- rules

TEST(ScannerRules, BlankRuleBoundaries) {
  // The cases sit on both limits. Four alphanumerics with a spread of 14.99 count as blank, but a
  // fifth character or a spread of 15.0 does not, so a page is blank only when both values are
  // under their limits. Zero characters with a spread of 200 shows that a picture without text is
  // kept.
  struct Case {
    std::size_t alnum;
    double std_dev;
    bool blank;
  } cases[] = {{4, 14.99, true}, {5, 14.99, false}, {4, 15.0, false}, {0, 0.0, true}, {0, 200.0, false}};
  for (const auto& c : cases) EXPECT_EQ(is_blank_page(c.alnum, c.std_dev), c.blank) << c.alnum << " " << c.std_dev;
}

// Negative angles are judged by size: -180 counts as upside down, while -135 and -225 do not.
// 135.5 and 224.9 show that both ends of the range are open, and 0, 90 and 270 are upright.
TEST(ScannerRules, AngleRuleIsStrictBetween135And225EitherWay) {
  struct Case {
    double angle;
    bool upside_down;
  } cases[] = {{180, true},   {135, false},  {225, false}, {135.5, true}, {224.9, true}, {-180, true},
               {-135, false}, {-225, false}, {0, false},   {90, false},   {270, false}};
  for (const auto& c : cases) EXPECT_EQ(angle_says_upside_down(c.angle), c.upside_down) << c.angle;
}

// The second count must beat the first by a margin that grows with the first. At 25, 36 turns the
// page but 35 does not; at 30, 41 does not but 51 does; at 100, 121 does but 120 does not; at
// 1000, 1021 does not but 1051 does. The pair 0/0 shows that equal zero counts do not turn it.
TEST(ScannerRules, RotationTest) {
  struct Case {
    std::size_t u, r;
    bool upside_down;
  } cases[] = {{25, 36, true}, {25, 35, false},     {100, 121, true},  {100, 120, false},
               {29, 40, true}, {30, 41, false},     {30, 51, true},    {0, 0, false},
               {0, 11, true},  {1000, 1021, false}, {1000, 1051, true}};
  for (const auto& c : cases) EXPECT_EQ(rotation_says_upside_down(c.u, c.r), c.upside_down) << c.u << "/" << c.r;
}

// A page wider than 1500 px is scaled to 1500 wide, with the height scaled by the same factor and
// truncated: 3508 × 1500 / 2480 = 2121.77 gives 2121, and 2200 × 1500 / 1700 = 1941.18 gives 1941.
// The millimetres fit 300 DPI: 1500 / 300 × 25.4 = 127.0. Widths of 1500 or less are left as they
// are.
TEST(ScannerRules, PageReductionAndMillimetres) {
  PixelSize s = reduced_size(2480, 3508);
  EXPECT_EQ(s.width, 1500u);
  EXPECT_EQ(s.height, 2121u);
  EXPECT_DOUBLE_EQ(pixels_to_mm(s.width), 127.0);
  EXPECT_NEAR(pixels_to_mm(s.height), 179.578, 1e-9);
  EXPECT_EQ(reduced_size(1500, 2000).width, 1500u);
  EXPECT_EQ(reduced_size(1500, 2000).height, 2000u);
  EXPECT_EQ(reduced_size(1501, 3002).height, 3000u);
  EXPECT_EQ(reduced_size(1700, 2200).height, 1941u);
}

// Counts characters, not bytes. In "INV-001, R 25.00!" the letters I, N, V, R and seven digits
// make 11. In "Größe €" the ö and ß count and the euro sign does not, giving 5.
TEST(ScannerRules, AlphanumericCountIsUnicodeAware) {
  EXPECT_EQ(count_alnum(""), 0u);
  EXPECT_EQ(count_alnum("INV-001, R 25.00!"), 11u);
  EXPECT_EQ(count_alnum("Größe €"), 5u);
  EXPECT_EQ(count_alnum("\xD9\xA3\xD9\xA4 \xE6\x97\xA5"), 3u);  // Arabic-Indic digits, a CJK ideograph
  EXPECT_EQ(count_alnum("ab\xFF\xFE"
                        "c"),
            3u);  // invalid bytes are skipped
}

// Only the png, jpg, jpeg and bmp endings count as page images, in any letter case. A bare "png"
// without a dot fails, and a trailing ".part" keeps a file from counting. Cleanup matches PDF and
// tmp files, also in any case.
TEST(ScannerRules, PageFileNames) {
  for (const char* name : {"scan-1.png", "a.JPG", "b.jpeg", "c.Bmp"}) EXPECT_TRUE(is_page_image_name(name)) << name;
  for (const char* name : {"scan.pdf", "x.tmp", "y.tiff", "png", "scan-1.png.part"}) {
    EXPECT_FALSE(is_page_image_name(name)) << name;
  }
  EXPECT_TRUE(is_cleanup_name("old.PDF"));
  EXPECT_TRUE(is_cleanup_name("x.tmp"));
  EXPECT_FALSE(is_cleanup_name("notes.txt"));
}

// quoted_path wraps the text in double quotes and puts a backslash before each backslash and
// double quote. two_decimals rounds (14.987 gives 14.99) and pads (3 gives 3.00). shortest_number
// drops a zero fraction.
TEST(ScannerRules, TextFormats) {
  EXPECT_EQ(quoted_path("/tmp/a b/scan-1.png"), "\"/tmp/a b/scan-1.png\"");
  EXPECT_EQ(quoted_path("C:\\x\\\"y\".png"), "\"C:\\\\x\\\\\\\"y\\\".png\"");
  EXPECT_EQ(two_decimals(14.987), "14.99");
  EXPECT_EQ(two_decimals(3), "3.00");
  EXPECT_EQ(shortest_number(180.0), "180");
  EXPECT_EQ(shortest_number(-179.5), "-179.5");
  EXPECT_EQ(utf8_lossy("ok\xC3(\xE2\x82"), "ok\xEF\xBF\xBD(\xEF\xBF\xBD");
}

// The cases fix how exit status, stdout and stderr become a result. With status 0, the first line
// starting with SCAN_SUCCESS: wins, and repeated prefixes, surrounding spaces and a trailing CR
// are removed. A prefix in mid-line does not count, and the error then quotes stderr. Any nonzero
// status returns stderr unchanged as the error, even after a success line. A kill with empty
// stderr gives an empty error.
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
    auto r = read_worker_answer(c.status, c.out, c.err);
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *r : r.error(), c.text) << c.name;
  }
}

// Round trip: the answer is written to two temporary files, read back and parsed with
// read_worker_answer. Writer and reader must therefore agree on the prefix, the exit status and
// the trailing newline.
TEST(ScannerRules, WorkerAnswerIsWrittenAsItIsRead) {
  auto through = [](const Result<std::string>& answer) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    int status = write_worker_answer(answer, out, err);
    auto text_of = [](std::FILE* f) {
      // After writing, the file position is at the end, so ftell gives the byte count. rewind then
      // reads from the start, and fread's return value trims the buffer if fewer bytes come back.
      // fclose also deletes the tmpfile.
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
  // A failure goes to err with a newline added and exit status 1, with nothing on out. Reading it
  // back keeps that newline in the error text.
  auto [bad_status, bad_out, bad_err, bad_read] = through(err("A scan is already in progress."));
  EXPECT_EQ(bad_status, 1);
  EXPECT_EQ(bad_out, "");
  EXPECT_EQ(bad_err, "A scan is already in progress.\n");
  ASSERT_FALSE(bad_read);
  EXPECT_EQ(bad_read.error(), "A scan is already in progress.\n");
}

// ---------------------------------------------------------------- log and lock

TEST(ScannerLog, WritesOneEntryAndEchoesTheMessage) {
  // Each entry is "[seconds] [tag] message". The test checks that the first field is a decimal
  // time with no leading zero, taken between before and after. Brackets inside the message stay as
  // written, and each message is echoed once to stdout with a newline.
  Sandbox box;
  auto before = std::time(nullptr);
  const ScannerLog log = box.log();
  EXPECT_EQ(log.file(), box.log_file());
  std::string out = capture_stdout([&] {
    log("first message");
    log("second: with [brackets]");
  });
  auto after = std::time(nullptr);
  EXPECT_EQ(out, "first message\nsecond: with [brackets]\n");
  auto lines = lines_of(slurp(box.log_file()));
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_EQ(lines[0].front(), '[');
  std::size_t close = lines[0].find(']');
  // close - 1 is the length of the digits between '[' and ']'. If no ']' were found, the rest of
  // the line would be taken and the digit check below would fail.
  std::string digits = lines[0].substr(1, close - 1);
  ASSERT_FALSE(digits.empty());
  EXPECT_NE(digits[0], '0');
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
  EXPECT_EQ(lines[0].substr(close), "] [v1.1.72] first message");
  long long secs = std::stoll(digits);
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
  EXPECT_THAT(lines[1], ::testing::EndsWith("] [v1.1.72] second: with [brackets]"));
  EXPECT_EQ(slurp(box.log_file()).back(), '\n');
}

// The log folder does not exist, so the file cannot be opened. Logging must still not fail, and
// the message still reaches stdout.
TEST(ScannerLog, UnwritableLogStillEchoes) {
  Sandbox box;
  const ScannerLog log(box.root() / "missing" / "folder");
  EXPECT_EQ(capture_stdout([&] { log("still shown"); }), "still shown\n");
}

// acquire's result is false while the lock is held. Resetting the holder releases the lock and
// deletes the file, after which a new acquire succeeds.
TEST(ScanLock, SecondHolderIsRefusedUntilRelease) {
  Sandbox box;
  auto first = ScanLock::acquire(box.lock_file());
  ASSERT_TRUE(first);
  EXPECT_TRUE(fs::exists(box.lock_file()));
  EXPECT_FALSE(ScanLock::acquire(box.lock_file()));
  first.reset();
  EXPECT_FALSE(fs::exists(box.lock_file()));
  EXPECT_TRUE(ScanLock::acquire(box.lock_file()));
}

// set_mtime drops sub-seconds, so each file is really c.age plus a fraction of a second older than
// now. The 300 case therefore lands just past 300 s and must still be refused, which shows the age
// is counted in whole seconds. A modification time in the future (-600) is not stale either.
TEST(ScanLock, StalenessCountsWholeSecondsAfter300) {
  Sandbox box;
  auto now = std::chrono::system_clock::now();
  struct Case {
    std::chrono::seconds age;
    bool acquired;
  } cases[] = {{std::chrono::seconds(100), false},
               {std::chrono::seconds(300), false},
               {std::chrono::seconds(302), true},
               {std::chrono::seconds(-600), false}};
  for (const auto& c : cases) {
    // Each case starts from a fresh empty lock file and removes it afterwards, so a lock taken
    // over in one case does not carry into the next.
    spit(box.lock_file(), "");
    set_mtime(box.lock_file(), now - c.age);
    // Passing now gives acquire the same reference time that set_mtime aged the file from.
    auto lock = ScanLock::acquire(box.lock_file(), now);
    EXPECT_EQ(static_cast<bool>(lock), c.acquired) << c.age.count();
    lock.reset();
    fs::remove(box.lock_file());
  }
}

// ---------------------------------------------------------------- provisioning

namespace {

// Builds a zip with libarchive using the entry names exactly as given, including ones with "..",
// so extraction can be tested against names that point outside the target folder. Every entry is a
// regular file with mode 0644.
void write_zip(const fs::path& zip, const std::vector<std::pair<std::string, std::string>>& entries) {
  fs::create_directories(zip.parent_path());
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  ASSERT_EQ(archive_write_open_filename(a, zip.c_str()), ARCHIVE_OK);
  for (const auto& [name, content] : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace

// Pass k looks k - 1 folders above the executable's folder d: pass 1 in d, 2 in c, 3 in b and 4 in
// a. Each folder tries both resources and _up_/resources. An archive in r, five levels up, is
// beyond the search.
TEST(EngineProvisioning, ArchiveSearchPasses) {
  Sandbox box;
  // The executable lives in r/a/b/c/d; passes search d, c, b, a.
  fs::path d = box.root() / "r/a/b/c/d";
  fs::path exe = d / "corvane";
  struct Case {
    const char* archive_folder;  // relative to r, "" for none
    int expected_pass;           // 0: not found
  } cases[] = {{"a/b/c/d/resources", 1},
               {"a/b/c/d/_up_/resources", 1},
               {"a/b/c/_up_/resources", 2},
               {"a/b/resources", 3},
               {"a/resources", 4},
               {"a/_up_/resources", 4},
               {"resources", 0},
               {"", 0}};
  for (const auto& c : cases) {
    // Each case rebuilds the tree, so an archive placed by an earlier case cannot be found.
    fs::remove_all(box.root() / "r");
    fs::create_directories(d);
    fs::path placed;
    if (c.archive_folder[0] != '\0') {
      placed = box.root() / "r" / c.archive_folder / kEngineArchiveName;
      spit(placed, "zip");
    }
    auto found = find_engine_archive(exe);
    if (c.expected_pass == 0) {
      EXPECT_FALSE(found) << c.archive_folder;
    } else {
      ASSERT_TRUE(found) << c.archive_folder;
      EXPECT_EQ(*found, placed);
    }
  }
  // Within one folder `resources` wins over `_up_/resources`.
  spit(d / "resources" / kEngineArchiveName, "zip");
  spit(d / "_up_/resources" / kEngineArchiveName, "zip");
  EXPECT_EQ(*find_engine_archive(exe), d / "resources" / kEngineArchiveName);
  // An empty executable path gives no result.
  EXPECT_FALSE(find_engine_archive(fs::path()));
}

// The executable path passed in does not exist, so no archive could be found. The already present
// engine is still returned, and nothing is printed.
TEST(EngineProvisioning, PresentEngineIsUsedWithoutUnpacking) {
  Sandbox box;
  EngineLocation where = box.engine();
  EXPECT_EQ(where.folder, box.root() / "data/test.corvane/scan-engine");
  EXPECT_EQ(where.executable, where.folder / "App/corvane-scan-engine");
  spit(where.executable, "#!/bin/sh\n");
  Result<fs::path> r = fs::path();
  std::string out = capture_stdout([&] { r = ensure_scan_engine(box.root() / "nowhere/corvane", where, box.log()); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, where.executable);
  EXPECT_EQ(out, "");
}

// The announcement is printed before the archive search, so it appears even when the search then
// fails.
TEST(EngineProvisioning, MissingArchive) {
  Sandbox box;
  Result<fs::path> r = fs::path();
  std::string out =
      capture_stdout([&] { r = ensure_scan_engine(box.root() / "bin/corvane", box.engine(), box.log()); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to locate bundled NAPS2 engine in installer resources.");
  EXPECT_EQ(out, "NAPS2 not found in AppData. Extracting bundled NAPS2 engine...\n");
}

// The apostrophe in the target folder's name is part of the test. The archive sits in
// _up_/resources beside the executable's folder, so the first pass finds it.
TEST(EngineProvisioning, UnpacksTheBuiltArchiveIntoAFolderWithAnApostrophe) {
  Sandbox box;
  EngineLocation where{box.root() / "O'Brien's data/scan-engine", {}};
  where.executable = where.folder / "App/corvane-scan-engine";
  fs::path bundled = kBuild / "resources" / kEngineArchiveName;
  ASSERT_TRUE(fs::exists(bundled)) << "the build makes " << bundled;
  fs::path exe = box.root() / "opt/corvane/bin/corvane";
  fs::create_directories(exe.parent_path() / "_up_/resources");
  fs::copy_file(bundled, exe.parent_path() / "_up_/resources" / kEngineArchiveName);

  Result<fs::path> r = fs::path();
  std::string out = capture_stdout([&] { r = ensure_scan_engine(exe, where, box.log()); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(out, "NAPS2 not found in AppData. Extracting bundled NAPS2 engine...\nExtraction completed.\n");
  // The unpacked engine runs: without arguments it explains what is missing.
  auto run = run_process(*r, {});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_status, 2);
  EXPECT_THAT(run->err, HasSubstr("Missing -o"));
}

// Extraction reports completion, yet the result fails because no engine executable appeared. The
// plain entry is written, and neither name that climbs with ".." ends up in the folder's parent.
TEST(EngineProvisioning, ArchiveWithoutEngineOrEscapingEntries) {
  Sandbox box;
  EngineLocation where = box.engine();
  fs::path exe = box.root() / "bin/corvane";
  write_zip(exe.parent_path() / "resources" / kEngineArchiveName,
            {{"README.txt", "no engine here"}, {"../escaped.txt", "x"}, {"App/../../escaped2.txt", "y"}});
  Result<fs::path> r = fs::path();
  std::string out = capture_stdout([&] { r = ensure_scan_engine(exe, where, box.log()); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to extract NAPS2 engine to AppData. Please check permissions.");
  EXPECT_THAT(out, HasSubstr("Extraction completed.\n"));
  EXPECT_TRUE(fs::exists(where.folder / "README.txt"));
  EXPECT_FALSE(fs::exists(where.folder.parent_path() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(where.folder.parent_path() / "escaped2.txt"));
}

TEST(EngineProvisioning, DamagedArchiveSaysSo) {
  Sandbox box;
  EngineLocation where = box.engine();
  fs::path exe = box.root() / "bin/corvane";
  fs::path bundled = kBuild / "resources" / kEngineArchiveName;
  // The real archive cut short: its central directory and most data are gone.
  std::string bytes = slurp(bundled);
  ASSERT_GT(bytes.size(), 4096u);
  spit(exe.parent_path() / "resources" / kEngineArchiveName, bytes.substr(0, bytes.size() / 2));
  Result<fs::path> r = fs::path();
  std::string out = capture_stdout([&] { r = ensure_scan_engine(exe, where, box.log()); });
  ASSERT_FALSE(r);
  const std::string reason = "The engine archive " + (exe.parent_path() / "resources" / kEngineArchiveName).string() +
                             " is damaged or unreadable: ";
  // rfind at position 0 checks that the error starts with the expected text, leaving the library's
  // own reason after it free.
  EXPECT_EQ(r.error().rfind("Failed to extract NAPS2 engine to AppData: " + reason, 0), 0u) << r.error();
  EXPECT_THAT(out, HasSubstr(reason));
  // A failed extraction leaves no executable behind, so a later call does not take a partial
  // engine as already present.
  EXPECT_FALSE(fs::exists(where.executable));
}

// ---------------------------------------------------------------- PDF writer

TEST(ScanPdf, PagesInMillimetresWithTheJpegUntouched) {
  // Page sizes go in as millimetres and come out in points at 72 per inch: 127 mm / 25.4 × 72 =
  // 360, 179.578 mm gives 509.04, and 210 × 297 mm gives 595.276 × 841.89. The second page has no
  // image bytes and is still written as a page.
  Sandbox box;
  std::string jpeg = slurp(kFixtures / "small.jpg");
  ASSERT_FALSE(jpeg.empty());
  auto pdf = build_pdf("Zelvan Scan Document", {{127.0, 179.578, jpeg}, {210, 297, {}}});
  ASSERT_TRUE(pdf) << pdf.error();
  EXPECT_NE(pdf->find(jpeg), std::string::npos) << "JPEG bytes are stored as they are";
  EXPECT_NE(pdf->find("/DCTDecode"), std::string::npos);
  spit(box.root() / "t.pdf", *pdf);
  PdfInfo info = pdf_info(box.root() / "t.pdf");
  EXPECT_EQ(info.title, "Zelvan Scan Document");
  EXPECT_EQ(info.pages, 2);
  EXPECT_THAT(info.sizes, ElementsAre("360 x 509.04", "595.276 x 841.89"));
}

// ---------------------------------------------------------------- worker on a fake engine

namespace {

// The fake engine records its arguments and copies the page files listed in
// pages-<source>.txt beside it into the -o pattern, in order; a line
// "SLEEP n" pauses. No list for a source: it fails like a missing source.
const char kFakeEngine[] = R"SH(#!/bin/bash
here="$(dirname "$0")"
{ for a in "$@"; do printf '%s\n' "$a"; done; echo "--"; } >> "$here/calls.txt"
out=""; src=""
while [ $# -gt 0 ]; do
  case "$1" in -o) out="$2"; shift;; --source) src="$2"; shift;; esac
  shift
done
list="$here/pages-$src.txt"
[ -f "$list" ] || { echo "The scanner has no $src source." >&2; exit 3; }
n=1
while IFS= read -r f; do
  case "$f" in
    SLEEP*) sleep "${f#SLEEP }"; continue;;
    *.pdf) cp "$f" "$(dirname "$out")/scan.pdf"; continue;;
  esac
  cp "$f" "${out//'$(n)'/$n}"
  n=$((n+1))
done < "$list"
echo "Scanned $((n-1)) page(s)."
)SH";

// The script is written into the sandbox's engine location, so the worker finds an engine already
// present there. owner_all makes the script executable.
class FakeEngine {
 public:
  // Takes the sandbox so it is only made inside one.
  explicit FakeEngine(const Sandbox& box) : where_(box.engine()) {
    spit(where_.executable, kFakeEngine);
    fs::permissions(where_.executable, fs::perms::owner_all);
  }
  // Writes one path per line, in the order given. The script copies them to scan-1, scan-2 and so
  // on; SLEEP and .pdf lines do not advance the number.
  void pages(const std::string& source, const std::vector<fs::path>& files) {
    std::string text;
    for (const auto& f : files) text += f.string() + "\n";
    spit(dir() / ("pages-" + source + ".txt"), text);
  }
  // The argument lists of every run, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out(1);
    for (const auto& line : lines_of(slurp(dir() / "calls.txt"))) {
      if (line == "--")
        out.emplace_back();
      else
        out.back().push_back(line);
    }
    out.pop_back();
    return out;
  }
  fs::path dir() const { return where_.executable.parent_path(); }
  fs::path executable() const { return where_.executable; }

 private:
  EngineLocation where_;
};

// result starts as an error, so a run that never assigns it fails the test.
struct WorkerRun {
  Result<std::string> result = err("not run");
  std::string out;
};

// Runs the worker in this process, not as a child, and captures what it prints to stdout.
WorkerRun run_worker(const Sandbox& box, const std::string& device) {
  WorkerRun w;
  w.out = capture_stdout([&] { w.result = run_scan_worker(device, box.options()); });
  return w;
}

// Looks for the output folder the worker creates under tmp for its scan. A second such folder
// fails the test, and finding none returns an empty path.
fs::path only_scan_folder(const Sandbox& box) {
  fs::path found;
  for (const auto& e : fs::directory_iterator(box.tmp())) {
    if (e.path().filename().string().rfind("larchet_wms_scan_", 0) == 0) {
      EXPECT_TRUE(found.empty()) << "one output folder per scan";
      found = e.path();
    }
  }
  return found;
}

// Sorting makes the comparisons independent of directory iteration order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Only the feeder has a page list, so duplex fails first, then the feeder gives a page. The device
// name, with both kinds of quote, must reach the engine as one unchanged argument.
TEST(ScanWorker, TriesSourcesInOrderAndPassesTheEngineItsArguments) {
  Sandbox box;
  FakeEngine engine(box);
  engine.pages("feeder", {kFixtures / "small.jpg"});
  const std::string device = "Desk \"A\" scanner 'B'";
  WorkerRun w = run_worker(box, device);
  ASSERT_TRUE(w.result) << w.result.error();

  auto calls = engine.calls();
  ASSERT_EQ(calls.size(), 2u) << "glass is never tried once the feeder gave pages";
  fs::path raw = only_scan_folder(box) / "raw_scans";
  EXPECT_THAT(calls[1],
              ElementsAre("-o", (raw / "scan-$(n).png").string(), "--noprofile", "--driver", "sane", "--device", device,
                          "--source", "feeder", "--pagesize", "a4", "--dpi", "300", "--bitdepth", "color", "--deskew"));
  // Index 8 is the value after --source, in the argument order checked above.
  EXPECT_EQ(calls[0][8], "duplex");

  const std::vector<std::string> expected_log = {
      "Starting scan worker for device: " + device,
      "Initiating NAPS2 background scan with driver: sane, source: duplex...",
      "Waiting for NAPS2 to finish scanning...",
      "NAPS2 scan complete.",
      "Scan failed or no documents found using driver: sane, source: duplex. Trying next...",
      "Initiating NAPS2 background scan with driver: sane, source: feeder...",
      "Waiting for NAPS2 to finish scanning...",
      "NAPS2 scan complete.",
      "Scan successful using driver: sane, source: feeder",
      "Found 1 final image files to process.",
  };
  std::vector<std::string> logged;
  for (const auto& line : lines_of(slurp(box.log_file())))
    logged.push_back(line.substr(line.find("] [v1.1.72] ") + 12));
  EXPECT_EQ(logged, expected_log);
  // The same lines lead the worker's standard output; the engine's own words
  // are progress lines there too, never on standard error.
  EXPECT_THAT(w.out, HasSubstr("Scan failed or no documents found using driver: sane, source: duplex. Trying next..."));
  EXPECT_THAT(w.out, HasSubstr("engine: The scanner has no duplex source."));
  // The worker removes its lock file before it returns.
  EXPECT_FALSE(fs::exists(box.lock_file()));
}

// Every source exits successfully, but the script copies .pdf lines to scan.pdf, which is not a
// page name, so no source yields a page. All three sources are tried, and the error names them.
TEST(ScanWorker, NothingScannedOnAnySource) {
  Sandbox box;
  FakeEngine engine(box);
  // Every source "works" but the engine writes only a PDF, which is no page.
  spit(box.root() / "x.pdf", "%PDF-1.4");
  for (const char* s : {"duplex", "feeder", "glass"}) engine.pages(s, {box.root() / "x.pdf"});
  WorkerRun w = run_worker(box, "Scanner");
  ASSERT_FALSE(w.result);
  EXPECT_EQ(w.result.error(),
            "Scanning timed out or no documents were detected across any scanner input source (duplex, feeder, or "
            "glassbed).");
  EXPECT_EQ(engine.calls().size(), 3u);
  EXPECT_THAT(w.out, HasSubstr("Scan failed or no documents found using driver: sane, source: glass. Trying next...\n"
                               "Scanning timed out or no documents were detected across any scanner input source.\n"));
  EXPECT_FALSE(fs::exists(box.lock_file()));
}

TEST(ScanWorker, BuildsTheDocumentFromKeptPagesInModificationOrder) {
  Sandbox box;
  FakeEngine engine(box);
  // Page files: scan-1 invoice, scan-2 blank, scan-3 unreadable, scan-4 the
  // delivery note. The engine is made to stamp scan-1 newest, so it sorts last.
  spit(box.root() / "garbage.png", "this is not an image");
  engine.pages("glass", {kFixtures / "invoice_page.png", kFixtures / "blank_page.png", box.root() / "garbage.png",
                         kFixtures / "delivery_upside_down.png"});
  // Reorder by time: touch scan-1 into the future once the engine is done.
  std::string script = slurp(engine.executable());
  // "${out//'$(n)'/1}" applies the same substitution as the copy loop, turning the -o pattern into
  // scan-1's path.
  script += "touch -d '+1 hour' \"${out//'$(n)'/1}\"\n";
  spit(engine.executable(), script);

  WorkerRun w = run_worker(box, "Scanner");
  ASSERT_TRUE(w.result) << w.result.error();
  fs::path out_dir = only_scan_folder(box);

  // Result text: compact, keys in order, the files it names exist.
  auto result = nlohmann::ordered_json::parse(*w.result);
  std::vector<std::string> keys;
  for (auto& [k, v] : result.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("json", "pdf", "preview", "single_pages"));
  EXPECT_EQ(*w.result, result.dump());
  EXPECT_EQ(result["pdf"], (out_dir / "document.pdf").string());
  EXPECT_EQ(result["json"], (out_dir / "document.json").string());
  EXPECT_EQ(result["preview"], (out_dir / "document_preview.jpg").string());
  // Kept pages in time order: unreadable (n=1), delivery (n=2), invoice (n=3);
  // the unreadable page gets no single-page PDF.
  EXPECT_THAT(result["single_pages"].get<std::vector<std::string>>(),
              ElementsAre((out_dir / "page_2.pdf").string(), (out_dir / "page_3.pdf").string()));

  EXPECT_THAT(w.out, HasSubstr("Detected blank page (std_dev = "));
  EXPECT_THAT(w.out, HasSubstr(quoted_path((out_dir / "raw_scans/scan-2.png").string())));

  // Three pages: the blank scan-2 is left out of the document, while the unreadable scan-3 is
  // kept.
  PdfInfo doc = pdf_info(out_dir / "document.pdf");
  EXPECT_EQ(doc.title, "Zelvan Scan Document");
  ASSERT_EQ(doc.pages, 3);
  // 210 x 297 mm for the unreadable first page, 1240 x 1754 px and the
  // invoice reduced from 1700 x 2200 to 1500 x 1941, at 300 DPI.
  EXPECT_THAT(doc.sizes, ElementsAre("595.276 x 841.89", "297.6 x 420.96", "360 x 465.84"));
  PdfInfo single = pdf_info(out_dir / "page_3.pdf");
  EXPECT_EQ(single.title, "Single Page");
  EXPECT_THAT(single.sizes, ElementsAre("360 x 465.84"));

  auto words = nlohmann::json::parse(slurp(out_dir / "document.json"));
  ASSERT_TRUE(words.is_array());
  // The file holds one entry per document page, and the unreadable page's entry is an empty array.
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], nlohmann::json::array());
  // The preview is the first page's JPEG; that first page is unreadable here,
  // so there is nothing to copy and the path is still given.
  EXPECT_FALSE(fs::exists(out_dir / "document_preview.jpg"));

  // Intermediate files are gone; the blank and unreadable images stay.
  EXPECT_THAT(names_in(out_dir), ElementsAre("document.json", "document.pdf", "page_2.pdf", "page_3.pdf", "raw_scans"));
  EXPECT_THAT(names_in(out_dir / "raw_scans"), ElementsAre("scan-2.png", "scan-3.png"));
  EXPECT_FALSE(fs::exists(box.lock_file()));
}

// Two small.jpg pages around a blank one: the blank is dropped, leaving two pages. The first
// page's JPEG bytes appear unchanged in the preview, the document and page_1.pdf. Duplex already
// gave pages, so the engine ran once.
TEST(ScanWorker, PreviewAndPdfCarryTheFirstPagesJpeg) {
  Sandbox box;
  FakeEngine engine(box);
  engine.pages("duplex", {kFixtures / "small.jpg", kFixtures / "blank_page.png", kFixtures / "small.jpg"});
  WorkerRun w = run_worker(box, "Scanner");
  ASSERT_TRUE(w.result) << w.result.error();
  fs::path out_dir = only_scan_folder(box);
  std::string preview = slurp(out_dir / "document_preview.jpg");
  ASSERT_GT(preview.size(), 1000u);
  EXPECT_EQ(preview.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_NE(slurp(out_dir / "document.pdf").find(preview), std::string::npos);
  EXPECT_NE(slurp(out_dir / "page_1.pdf").find(preview), std::string::npos);
  EXPECT_EQ(pdf_info(out_dir / "page_2.pdf").pages, 1);
  EXPECT_EQ(pdf_info(out_dir / "document.pdf").pages, 2);
  EXPECT_EQ(engine.calls().size(), 1u);
}

// When every page is blank the result is an error, and the blank images stay in raw_scans.
TEST(ScanWorker, AllPagesBlank) {
  Sandbox box;
  FakeEngine engine(box);
  engine.pages("feeder", {kFixtures / "blank_page.png", kFixtures / "blank_page.png"});
  WorkerRun w = run_worker(box, "Scanner");
  ASSERT_FALSE(w.result);
  EXPECT_EQ(w.result.error(), "Scan failed: All scanned pages were completely blank.");
  EXPECT_THAT(names_in(only_scan_folder(box) / "raw_scans"), ElementsAre("scan-1.png", "scan-2.png"));
}

// Removing execute permission makes the start fail. The OS error text and number are passed
// through.
TEST(ScanWorker, EngineThatCannotStart) {
  Sandbox box;
  FakeEngine engine(box);
  fs::permissions(engine.executable(), fs::perms::owner_read | fs::perms::owner_write);
  WorkerRun w = run_worker(box, "Scanner");
  ASSERT_FALSE(w.result);
  EXPECT_EQ(w.result.error(), "Failed to start NAPS2: Permission denied (os error 13)");
}

// A fresh empty lock file counts as held: the worker refuses at once, prints one rejection line,
// leaves the lock alone and never starts the engine. Once aged 400 s, past the 300 s limit, the
// same lock is taken over and the scan runs.
TEST(ScanWorker, HeldLockTurnsAWorkerAwayAndStaleLockIsCleared) {
  Sandbox box;
  FakeEngine engine(box);
  engine.pages("glass", {kFixtures / "delivery_upside_down.png"});
  spit(box.lock_file(), "");
  WorkerRun busy = run_worker(box, "Scanner");
  ASSERT_FALSE(busy.result);
  EXPECT_EQ(busy.result.error(), "A scan is already in progress. Please wait for it to complete.");
  EXPECT_EQ(busy.out, "Rejected scan request: A scan is already in progress.\n");
  EXPECT_TRUE(fs::exists(box.lock_file())) << "the running scan's lock is left alone";
  EXPECT_FALSE(fs::exists(engine.dir() / "calls.txt"));

  set_mtime(box.lock_file(), std::chrono::system_clock::now() - std::chrono::seconds(400));
  WorkerRun w = run_worker(box, "Scanner");
  ASSERT_TRUE(w.result) << w.result.error();
  EXPECT_FALSE(fs::exists(box.lock_file()));
}

TEST(ScanWorker, ThreadsAreCappedAtTheCoreCount) {
  // hardware_concurrency may return 0, hence the max with 1. A request of 0 still gives one
  // thread.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(worker_thread_count(1), 1u);
  EXPECT_EQ(worker_thread_count(50), cores);
  EXPECT_EQ(worker_thread_count(0), 1u);
}

// Needs real text recognition: the upside-down page must read better turned.
TEST(ScanWorker, UpsideDownPageIsTurnedAndWordsAreRecorded) {
  // The fixture page is upside down, so reading its words upright shows the worker turned it
  // before recognition. Either detection path is accepted, and no temporary rotated image may
  // remain in raw_scans.
  if (!ocr_available()) GTEST_SKIP() << "text recognition is not available in this build";
  Sandbox box;
  FakeEngine engine(box);
  engine.pages("feeder", {kFixtures / "delivery_upside_down.png"});
  WorkerRun w = run_worker(box, "Scanner");
  ASSERT_TRUE(w.result) << w.result.error();
  fs::path out_dir = only_scan_folder(box);
  auto words = nlohmann::json::parse(slurp(out_dir / "document.json"));
  ASSERT_EQ(words.size(), 1u);
  auto texts = [](const nlohmann::json& page) {
    std::string all;
    for (const auto& w : page) all += w["text"].get<std::string>() + " ";
    return all;
  };
  // Words of the turned page read upright: the worker turned it.
  EXPECT_THAT(texts(words[0]), HasSubstr("DELIVERY"));
  EXPECT_THAT(texts(words[0]), HasSubstr("Brackenfell"));
  EXPECT_THAT(w.out, ::testing::AnyOf(HasSubstr("Detected upside-down orientation via TextAngle"),
                                      ::testing::ContainsRegex("rotated alnum = [0-9]+")));
  for (const auto& name : names_in(out_dir / "raw_scans")) EXPECT_THAT(name, Not(HasSubstr("temp_rotated_")));
}

// ---------------------------------------------------------------- scan command

namespace {
fs::path test_worker() { return SCANNER_TEST_WORKER; }
}  // namespace

// The fake child records its arguments and prints two success lines, the first ending in CR LF;
// the first wins, with the CR removed. The device name, with quotes, a semicolon and $HOME,
// arrives as one argument after --scan-worker, unchanged.
TEST(ScanDocument, ReadsTheChildsAnswerAndPassesTheNameAsOneArgument) {
  Sandbox box;
  fs::path child = box.root() / "fake-corvane";
  spit(child,
       "#!/bin/bash\n"
       "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.txt\"\n"
       "echo 'Starting scan worker for device: x'\n"
       "printf 'SCAN_SUCCESS:{\"json\":\"a\"}\\r\\n'\n"
       "printf 'SCAN_SUCCESS:{\"json\":\"b\"}\\n'\n");
  fs::permissions(child, fs::perms::owner_all);
  const std::string device = "HP \"Office\" Jet's; rm -rf $HOME";
  auto r = scan_document(device, child);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "{\"json\":\"a\"}");
  EXPECT_THAT(lines_of(slurp(box.root() / "args.txt")), ElementsAre("--scan-worker", device));

  // With status 1, the child's stderr becomes the error in full, and the progress line on stdout
  // is ignored.
  spit(child, "#!/bin/bash\necho progress\nprintf 'Failed to start NAPS2: gone\\n' >&2\nexit 1\n");
  r = scan_document(device, child);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to start NAPS2: gone\n");

  // Status 0 with no success line: the error quotes stderr.
  spit(child, "#!/bin/bash\necho no result here\necho warning >&2\n");
  r = scan_document(device, child);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Scan completed but output was invalid: warning\n");

  // A missing child executable fails at start with the OS error.
  r = scan_document(device, box.root() / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to execute scanner worker: No such file or directory (os error 2)");
}

TEST(ScanDocument, SecondScanIsTurnedAwayWhileTheFirstRuns) {
  Sandbox box;
  FakeEngine engine(box);
  // The glass list begins with a 4 s pause, so the first scan still holds the lock when the second
  // one starts.
  engine.pages("glass", {fs::path("SLEEP 4"), kFixtures / "delivery_upside_down.png"});
  Result<std::string> first = err("not run");
  std::thread t([&] { first = scan_document("Scanner", test_worker()); });
  // Waits up to 200 × 20 ms = 4 s for the engine's first run, which comes only after the first
  // worker has taken the lock.
  for (int i = 0; i < 200 && !fs::exists(engine.dir() / "calls.txt"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(box.lock_file()));
  auto started = std::chrono::steady_clock::now();
  auto second = scan_document("Scanner", test_worker());
  // steady_clock measures the second call's wait independent of wall-clock changes.
  auto waited = std::chrono::steady_clock::now() - started;
  t.join();
  ASSERT_FALSE(second);
  // The error ends in a newline because it came back through the child's stderr.
  EXPECT_EQ(second.error(), "A scan is already in progress. Please wait for it to complete.\n");
  EXPECT_LT(waited, std::chrono::milliseconds(3000)) << "turned away at once, not after the running scan";
  ASSERT_TRUE(first) << first.error();
  auto result = nlohmann::json::parse(*first);
  EXPECT_TRUE(fs::exists(result["pdf"].get<std::string>()));
  EXPECT_FALSE(fs::exists(box.lock_file()));
}

// ---------------------------------------------------------------- SANE test backend

TEST(SaneDiscovery, ListsBothTestDevicesInOrder) {
  // Discovery returns test:0 then test:1. The test backend gives both the same display name, so
  // only the id tells them apart.
  Sandbox box;
  box.use_sane_test_backend();
  auto r = search_scanners();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].id, "test:0");
  EXPECT_EQ((*r)[1].id, "test:1");
  EXPECT_EQ((*r)[0].name, "Noname frontend-tester");
  EXPECT_EQ((*r)[1].name, "Noname frontend-tester");
}

TEST(SaneDiscovery, NoScannerIsAnEmptyList) {
  Sandbox box;
  // With no backend enabled, discovery succeeds with an empty list rather than an error.
  box.use_sane_test_backend(false);
  auto r = search_scanners();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
}

// Four threads search at the same time, and each must get the full two-device answer. good counts
// complete answers, while failures are reported from inside the thread so their cause is shown.
TEST(SaneDiscovery, ConcurrentCallsEachGetTheirAnswer) {
  Sandbox box;
  box.use_sane_test_backend();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto r = search_scanners();
      if (r && r->size() == 2) ++good;
      if (!r)
        ADD_FAILURE() << r.error();
      else if (r->size() != 2)
        ADD_FAILURE() << r->size();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 4);
}

namespace {
// SCAN_ENGINE_EXE is the built engine, which these tests run directly without a worker.
fs::path real_engine() { return SCAN_ENGINE_EXE; }
}  // namespace

// The feeder gives 10 page files at 50 DPI, while glass gives a single page at 300 DPI.
TEST(SaneEngine, FeederScansUntilEmptyAndFlatbedScansOnePage) {
  Sandbox box;
  box.use_sane_test_backend();
  struct Case {
    const char* source;
    const char* dpi;
    std::size_t pages;
  } cases[] = {{"feeder", "50", 10}, {"glass", "300", 1}};
  for (const auto& c : cases) {
    fs::path out = box.root() / c.source;
    fs::create_directories(out);
    auto run = run_process(real_engine(), {"-o", (out / "scan-$(n).png").string(), "--noprofile", "--driver", "sane",
                                           "--device", "Noname frontend-tester", "--source", c.source, "--pagesize",
                                           "a4", "--dpi", c.dpi, "--bitdepth", "color", "--deskew"});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_status, 0) << run->err;
    EXPECT_EQ(names_in(out).size(), c.pages) << c.source;
    EXPECT_TRUE(fs::exists(out / "scan-1.png"));
  }
  // At 300 DPI the page is A4 clamped to the test device's 200 x 200 mm.
  auto image = corvane::imaging::decode_file(box.root() / "glass/scan-1.png");
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width(), 2362);
  EXPECT_EQ(image->height(), 2362);
  EXPECT_EQ(image->depth(), 32);
}

// Exit 3 means the device or source was not found. An unknown driver exits with 2, the same status
// as a missing -o, and no page file is written.
TEST(SaneEngine, MissingDeviceOrSourceFailsQuickly) {
  Sandbox box;
  box.use_sane_test_backend();
  struct Case {
    const char* device;
    const char* source;
    const char* message;
  } cases[] = {{"No Such Scanner", "glass", "Scanner not found: No Such Scanner"},
               {"test:1", "duplex", "The scanner has no duplex source."}};
  for (const auto& c : cases) {
    auto run = run_process(real_engine(), {"-o", (box.root() / "scan-$(n).png").string(), "--driver", "sane",
                                           "--device", c.device, "--source", c.source});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_status, 3);
    EXPECT_THAT(run->err, HasSubstr(c.message));
  }
  auto run = run_process(real_engine(), {"-o", "x", "--device", "test:0", "--driver", "twain"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_status, 2);
  EXPECT_THAT(run->err, HasSubstr("Unsupported driver: twain"));
  EXPECT_FALSE(fs::exists(box.root() / "scan-1.png")) << "no page file was written";
}

// The whole road: scan_document -> worker child -> engine unpacked from the
// build's archive -> SANE test device's feeder -> document.
TEST(SaneEngine, ScanDocumentThroughTheRealEngine) {
  // Runs the worker binary, which unpacks the engine from the build's archive into the sandbox's
  // data folder and scans the test device's feeder.
  Sandbox box;
  box.use_sane_test_backend();
  auto r = scan_document("Noname frontend-tester", test_worker());
  ASSERT_TRUE(r) << r.error();
  auto result = nlohmann::json::parse(*r);
  EXPECT_TRUE(fs::exists(box.engine().executable)) << "provisioned from the bundled archive";
  PdfInfo doc = pdf_info(result["pdf"].get<std::string>());
  EXPECT_EQ(doc.pages, 10);
  // 2362 px reduced to 1500 wide; 200 mm square pages.
  ASSERT_FALSE(doc.sizes.empty());
  // The 2362 px page is reduced to 1500 px wide, and 1500 / 300 × 72 = 360 points. The page is
  // square, so the height matches.
  EXPECT_EQ(doc.sizes[0], "360 x 360");
  EXPECT_EQ(result["single_pages"].size(), 10u);
  EXPECT_TRUE(fs::exists(result["preview"].get<std::string>()));
  std::string log = slurp(box.log_file());
  EXPECT_THAT(log, HasSubstr("Extraction completed."));
  EXPECT_THAT(log, HasSubstr("Scan successful using driver: sane, source: feeder"));
  // The log records the unpacking, the source that succeeded and the page count, so each step of
  // the chain is checked.
  EXPECT_THAT(log, HasSubstr("Found 10 final image files to process."));
}
