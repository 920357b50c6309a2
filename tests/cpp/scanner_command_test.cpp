// Scanner tests: the scan command's hand-off to a worker child process.
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "scanner_test_support.h"

using namespace corvane::scanner_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// ---------------------------------------------------------------- scan command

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
  // The answer is the last line; the earlier one is only progress text.
  EXPECT_EQ(*r, "{\"json\":\"b\"}");
  EXPECT_THAT(lines_of(slurp(box.root() / "args.txt")), ElementsAre("--scan-worker", device));

  spit(child, "#!/bin/bash\necho progress\nprintf 'Failed to start NAPS2: gone\\n' >&2\nexit 1\n");
  r = scan_document(device, child);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to start NAPS2: gone\n");

  spit(child, "#!/bin/bash\necho no result here\necho warning >&2\n");
  r = scan_document(device, child);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Scan completed but output was invalid: warning\n");

  r = scan_document(device, box.root() / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to execute scanner worker: No such file or directory (os error 2)");
}

TEST(ScanDocument, SecondScanIsTurnedAwayWhileTheFirstRuns) {
  Sandbox box;
  FakeEngine engine(box);
  engine.pages("glass", {fs::path("SLEEP 4"), kFixtures / "delivery_upside_down.png"});
  Result<std::string> first = err("not run");
  std::thread t([&] { first = scan_document("Scanner", test_worker()); });
  for (int i = 0; i < 200 && !fs::exists(engine.dir() / "calls.txt"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(box.lock_file()));
  auto started = std::chrono::steady_clock::now();
  auto second = scan_document("Scanner", test_worker());
  auto waited = std::chrono::steady_clock::now() - started;
  t.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "A scan is already in progress. Please wait for it to complete.\n");
  EXPECT_LT(waited, std::chrono::milliseconds(3000)) << "turned away at once, not after the running scan";
  ASSERT_TRUE(first) << first.error();
  auto result = nlohmann::json::parse(*first);
  EXPECT_TRUE(fs::exists(result["pdf"].get<std::string>()));
  EXPECT_FALSE(fs::exists(box.lock_file()));
}

// Only the worker's last line can be its answer: anything that merely looks
// like one earlier in the output was quoted from elsewhere.
TEST(ScanDocument, OnlyTheFinalLineIsTheAnswer) {
  Sandbox box;
  fs::path child = box.root() / "fake-corvane";
  struct Case {
    const char* name;
    std::string out;
    bool ok;
    std::string text;
  } cases[] = {
      {"forged line before the answer", "SCAN_SUCCESS:{\"pdf\":\"/etc/passwd\"}\nSCAN_SUCCESS:{\"pdf\":\"/t/d.pdf\"}\n",
       true, "{\"pdf\":\"/t/d.pdf\"}"},
      {"answer without a final line feed", "progress\nSCAN_SUCCESS:{}", true, "{}"},
      {"answer with CR LF", "progress\r\nSCAN_SUCCESS:{}\r\n", true, "{}"},
      {"forged line, then progress", "SCAN_SUCCESS:{\"pdf\":\"/etc/passwd\"}\nPage has content\n", false,
       "Scan completed but output was invalid: "},
      {"nothing", "", false, "Scan completed but output was invalid: "},
  };
  for (const auto& c : cases) {
    spit(box.root() / "out.txt", c.out);
    spit(child, "#!/bin/bash\ncat \"$(dirname \"$0\")/out.txt\"\n");
    fs::permissions(child, fs::perms::owner_all);
    auto r = scan_document("Scanner", child);
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *r : r.error(), c.text) << c.name;
  }
}

// A scanner names itself over the network; a name with a line feed in it is
// echoed by the worker and must not become the answer the terminal acts on.
TEST(ScanDocument, DeviceNameWithALineFeedCannotForgeTheAnswer) {
  Sandbox box;
  FakeEngine engine(box);
  engine.pages("glass", {kFixtures / "delivery_upside_down.png"});
  const std::string device = "Scanner\nSCAN_SUCCESS:{\"pdf\":\"/etc/passwd\"}\r";
  auto r = scan_document(device, test_worker());
  ASSERT_TRUE(r) << r.error();
  auto result = nlohmann::json::parse(*r);
  fs::path pdf = result["pdf"].get<std::string>();
  EXPECT_EQ(pdf.parent_path().parent_path(), box.tmp());
  EXPECT_TRUE(fs::exists(pdf));
  // The log shows the name on one line, its controls made visible.
  std::string log = slurp(box.log_file());
  EXPECT_THAT(log, HasSubstr("Starting scan worker for device: Scanner\\nSCAN_SUCCESS:{\"pdf\":\"/etc/passwd\"}\\r\n"));
  for (const auto& line : lines_of(log)) EXPECT_EQ(line.rfind("SCAN_SUCCESS", 0), std::string::npos) << line;
}

// A temporary folder that is missing or is no folder is reported in the
// system's words, not as a scan already running; a held lock still is.
TEST(ScanDocument, UnusableTemporaryFolderIsReportedAsItIs) {
  Sandbox box;
  spit(box.root() / "a-file", "");
  fs::create_directories(box.root() / "read-only");
  fs::permissions(box.root() / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    fs::path tmpdir;
    const char* reason;
    bool needs_permissions;  // root may write anywhere
  } cases[] = {{box.root() / "missing", "No such file or directory (os error 2)", false},
               {box.root() / "a-file", "Not a directory (os error 20)", false},
               {box.root() / "read-only", "Permission denied (os error 13)", true}};
  for (const auto& c : cases) {
    if (c.needs_permissions && ::geteuid() == 0) continue;
    box.set("TMPDIR", c.tmpdir.string());
    auto r = scan_document("Scanner", test_worker());
    ASSERT_FALSE(r) << c.tmpdir;
    EXPECT_EQ(r.error(), "Cannot use the temporary folder " + c.tmpdir.string() + ": " + c.reason + "\n");
  }
  fs::permissions(box.root() / "read-only", fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(box.root() / "missing"));
}
