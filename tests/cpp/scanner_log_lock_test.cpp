// Scanner tests: the scanner log and the scan lock.
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "scanner/lock.h"
#include "scanner_test_support.h"

using namespace corvane::scanner_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// ---------------------------------------------------------------- log and lock

TEST(ScannerLog, WritesOneEntryAndEchoesTheMessage) {
  // Wall-clock seconds taken before and after the two calls bound the timestamp that each entry
  // must carry.
  Sandbox box;
  auto before = std::time(nullptr);
  const ScannerLog log = box.log();
  EXPECT_EQ(log.file(), box.log_file());
  // Each call prints the message plus a line feed to standard output and also appends one line to
  // the log file.
  std::string out = capture_stdout([&] {
    log("first message");
    log("second: with [brackets]");
  });
  auto after = std::time(nullptr);
  EXPECT_EQ(out, "first message\nsecond: with [brackets]\n");
  auto lines = lines_of(slurp(box.log_file()));
  ASSERT_EQ(lines.size(), 2u);
  // An entry opens with the time in brackets as whole seconds with no leading zero, then the
  // bracketed version tag, then the message unchanged, its own brackets included.
  ASSERT_EQ(lines[0].front(), '[');
  std::size_t close = lines[0].find(']');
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

TEST(ScannerLog, UnwritableLogStillEchoes) {
  Sandbox box;
  // The log file's folder does not exist, so writing the entry fails, yet the echo to standard
  // output must still happen.
  const ScannerLog log(box.root() / "missing" / "folder");
  EXPECT_EQ(capture_stdout([&] { log("still shown"); }), "still shown\n");
}

TEST(ScanLock, SecondHolderIsRefusedUntilRelease) {
  Sandbox box;
  auto first = ScanLock::acquire(box.lock_file());
  ASSERT_TRUE(first);
  EXPECT_TRUE(fs::exists(box.lock_file()));
  EXPECT_FALSE(ScanLock::acquire(box.lock_file()));
  // Dropping the held lock removes the lock file, which frees the name for the next acquire.
  first.reset();
  EXPECT_FALSE(fs::exists(box.lock_file()));
  EXPECT_TRUE(ScanLock::acquire(box.lock_file()));
}

TEST(ScanLock, StalenessCountsWholeSecondsAfter300) {
  Sandbox box;
  // One fixed instant is passed to acquire, so each planted file's age is exact and does not drift
  // with the test's own run time.
  auto now = std::chrono::system_clock::now();
  struct Case {
    std::chrono::seconds age;
    bool acquired;
  } cases[] = {{std::chrono::seconds(100), false},
               {std::chrono::seconds(300), false},
               {std::chrono::seconds(302), true},
               {std::chrono::seconds(-600), false}};
  // A lock aged exactly 300 seconds is still honoured, while one aged 302 is treated as stale and
  // taken over; a modification time 600 seconds in the future counts as fresh.
  for (const auto& c : cases) {
    spit(box.lock_file(), "");
    set_mtime(box.lock_file(), now - c.age);
    auto lock = ScanLock::acquire(box.lock_file(), now);
    EXPECT_EQ(static_cast<bool>(lock), c.acquired) << c.age.count();
    lock.reset();
    fs::remove(box.lock_file());
  }
}

TEST(ScannerLog, ControlCharactersAreMadeVisible) {
  struct Case {
    std::string in, out;
  } cases[] = {{"plain text, [v1] and ü", "plain text, [v1] and \xc3\xbc"},
               {"a\nSCAN_SUCCESS:{}", "a\\nSCAN_SUCCESS:{}"},
               {"cr\rlf\ntab\t", "cr\\rlf\\ntab\\t"},
               {std::string("nul\0end", 7), "nul\\x00end"},
               {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
               {"back\\slash", "back\\slash"}};
  // Line feed, carriage return and tab become two-character escapes, while other control bytes
  // such as NUL, ESC and DEL become backslash-x with two lowercase hex digits; backslashes and
  // multibyte text pass through unchanged.
  for (const auto& c : cases) EXPECT_EQ(corvane::escape_controls(c.in), c.out) << c.in;

  Sandbox box;
  const ScannerLog log = box.log();
  // The logger applies the same escaping, so a message carrying a line feed stays one line in both
  // outputs.
  std::string out = capture_stdout([&] { log("device: X\nSCAN_SUCCESS:{}\r"); });
  EXPECT_EQ(out, "device: X\\nSCAN_SUCCESS:{}\\r\n");
  auto lines = lines_of(slurp(box.log_file()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("] device: X\\nSCAN_SUCCESS:{}\\r"));
}

// With TMPDIR a shared folder, another user can plant the log's name first.
// Whatever is planted is not written through; the line still reaches
// standard output.
TEST(ScannerLog, PlantedNamesInASharedFolderAreNotWrittenThrough) {
  Sandbox box;
  const ScannerLog log = box.log();
  fs::path victim = box.root() / "victim.txt";
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"link to a file", [&] { fs::create_symlink(victim, box.log_file()); }},
      {"dangling link", [&] { fs::create_symlink(box.root() / "made-by-link", box.log_file()); }},
      {"second name of a file", [&] { fs::create_hard_link(victim, box.log_file()); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(box.log_file().c_str(), 0666), 0); }},
      {"folder", [&] { fs::create_directory(box.log_file()); }},
      {"another user's file",
       [&] {
         spit(box.log_file(), "");
         // Only root can give a file away; others cannot set this case up.
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(box.log_file().c_str(), 65534, 65534), 0);
         }
       }},
  };
  // Each case restores the victim file, plants one kind of object at the log's name, logs once,
  // and then removes whatever sits at the name.
  for (const auto& c : cases) {
    spit(victim, "keep\n");
    c.plant();
    // Without root the change of owner was skipped, so this case is dropped rather than run
    // against a file the test itself owns.
    if (std::string(c.name) == "another user's file" && ::geteuid() != 0) {
      fs::remove(box.log_file());
      continue;
    }
    // Run aside, so a log that blocks on the FIFO fails the test instead of
    // hanging it.
    auto done = std::async(std::launch::async, [&] { return capture_stdout([&] { log("planted"); }); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    EXPECT_EQ(done.get(), "planted\n") << c.name;
    EXPECT_EQ(slurp(victim), "keep\n") << c.name;
    EXPECT_FALSE(fs::exists(box.root() / "made-by-link")) << c.name;
    // Only a plain file with a single link is read back here; if such a file remains, nothing may
    // have been appended to it.
    if (fs::is_regular_file(fs::symlink_status(box.log_file())) && fs::hard_link_count(box.log_file()) == 1) {
      EXPECT_EQ(slurp(box.log_file()), "") << c.name;
    }
    // remove_all is needed because the folder case leaves a directory at the name.
    fs::remove_all(box.log_file());
  }
}

TEST(ScannerLog, LogOpenToOthersIsMadePrivate) {
  Sandbox box;
  spit(box.log_file(), "");
  // The log starts out readable and writable by everyone; logging once must cut it down to owner
  // read and write.
  fs::permissions(box.log_file(), fs::perms::all);
  const ScannerLog log = box.log();
  EXPECT_EQ(capture_stdout([&] { log("entry"); }), "entry\n");
  EXPECT_EQ(fs::status(box.log_file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(slurp(box.log_file()), HasSubstr("] entry\n"));
}

TEST(ScanLock, BusyOnlyWhenTheLockExists) {
  Sandbox box;
  // take reports failure as a Result with a kind: kBusy when the lock file already exists, and kIo
  // when it cannot be created, with the system's wording and error number in the message.
  auto first = ScanLock::take(box.lock_file());
  ASSERT_TRUE(first) << first.error();
  auto second = ScanLock::take(box.lock_file());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error_kind(), corvane::ErrorKind::kBusy);

  fs::path elsewhere = box.root() / "missing" / "corvane_scanner.lock";
  auto missing = ScanLock::take(elsewhere);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error_kind(), corvane::ErrorKind::kIo);
  EXPECT_EQ(missing.error(),
            "Cannot create the scan lock " + elsewhere.string() + ": No such file or directory (os error 2)");
}
