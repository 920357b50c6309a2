// The scan worker killed with SIGKILL in the middle of a batch, cycle after
// cycle: the scan command never reports a result for it, the lock it leaves
// turns scans away until it is more than 300 seconds old and is cleared
// after that, and every result that is reported names a complete PDF.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "common/process.h"
#include "kill_loop.h"
#include "scanner/engine.h"
#include "scanner/lock.h"
#include "scanner/scanner.h"
#include "temp_dir.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kFixtures = fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/scanner";
constexpr int kCycles = 20;
const char kBusy[] = "A scan is already in progress. Please wait for it to complete.\n";

// Copies the pages listed in pages.txt beside it into the -o pattern, for
// every source, one after the other as a feeder delivers them.
const char kFakeEngine[] = R"SH(#!/bin/bash
here="$(dirname "$0")"
out=""
while [ $# -gt 0 ]; do
  case "$1" in -o) out="$2"; shift;; esac
  shift
done
n=1
while IFS= read -r f; do
  cp "$f" "${out//'$(n)'/$n}"
  n=$((n+1))
done < "$here/pages.txt"
)SH";

// The worker's environment, the fake engine and the pages of one batch.
class Station {
 public:
  Station() {
    fs::create_directories(tmp());
    set("TMPDIR", tmp().string());
    set("XDG_DATA_HOME", (dir_.path() / "data").string());
    set("CORVANE_APP_IDENTIFIER", "test.corvane");
    const auto where = scanner::engine_location(dir_.path() / "data/test.corvane", tmp());
    engine_dir_ = where.executable.parent_path();
    fs::create_directories(engine_dir_);
    std::ofstream(where.executable) << kFakeEngine;
    fs::permissions(where.executable, fs::perms::owner_all);
    std::ofstream pages(engine_dir_ / "pages.txt");
    // Small pages keep a batch short enough for twenty kills; the steps are the same.
    for (const char* p : {"small.jpg", "small.jpg"}) pages << (kFixtures / p).string() << "\n";
  }
  ~Station() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  fs::path tmp() const { return dir_.path() / "tmp"; }
  fs::path lock() const { return tmp() / "corvane_scanner.lock"; }
  // Scans the worker turned away, as its log tells.
  int rejected() const {
    std::ifstream in(tmp() / "corvane_scanner.log");
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find("Rejected scan request") != std::string::npos) ++n;
    return n;
  }
  std::set<fs::path> scan_folders() const {
    std::set<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp()))
      if (e.path().filename().string().rfind("larchet_wms_scan_", 0) == 0) out.insert(e.path());
    return out;
  }
  // The document.pdf of a scan folder not in `before`, once it exists.
  // The document file of a new scan folder, begun (still under its partial
  // name) or finished.
  std::optional<fs::path> new_document(const std::set<fs::path>& before) const {
    for (const auto& dir : scan_folders()) {
      if (before.count(dir)) continue;
      for (const char* name : {"document.pdf", "document.pdf.partial"})
        if (fs::exists(dir / name)) return dir / name;
    }
    return std::nullopt;
  }

 private:
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  TempDir dir_{"scan-kill-loop"};
  fs::path engine_dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Pages of a PDF as pdfinfo reads it; -1 when it cannot be read as a PDF.
int pdf_pages(const fs::path& pdf) {
  auto r = corvane::run_process("/usr/bin/pdfinfo", {pdf.string()});
  if (!r || r->exit_status != 0) return -1;
  auto at = r->out.find("\nPages:");
  return at == std::string::npos ? -1 : std::atoi(r->out.c_str() + at + 7);
}

// The child processes this process has started right now.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t p; in >> p;) out.push_back(p);
  }
  return out;
}

void set_age(const fs::path& p, std::chrono::seconds age) {
  const auto t = std::chrono::system_clock::now() - age;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  timeval tv[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

std::future<Result<std::string>> start_scan() {
  return std::async(std::launch::async, [] { return scanner::scan_document("Scanner", SCANNER_TEST_WORKER); });
}

// A reported result names a document.pdf that is whole, with every page.
void expect_complete_result(const Result<std::string>& r, int pages) {
  ASSERT_TRUE(r) << r.error();
  auto result = nlohmann::json::parse(*r);
  const fs::path pdf = result["pdf"].get<std::string>();
  EXPECT_EQ(pdf.filename(), "document.pdf");
  EXPECT_EQ(pdf_pages(pdf), pages) << pdf;
}

TEST(ScanKillLoop, AKilledWorkerReportsNothingAndItsLockClearsAfter300Seconds) {
  Station station;
  std::mt19937 rng([] {
    const char* s = std::getenv("CORVANE_DURABILITY_SEED");
    return s ? static_cast<unsigned>(std::strtoul(s, nullptr, 10)) : std::random_device{}();
  }());
  SCOPED_TRACE("seed " + std::to_string(rng()));

  // One whole batch first: how long a scan takes here, and what it gives.
  const auto t0 = Clock::now();
  auto first = start_scan().get();
  const auto batch = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  expect_complete_result(first, 2);
  ASSERT_FALSE(fs::exists(station.lock()));

  int killed = 0, killed_at_pdf = 0, unfinished = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    if (fs::exists(station.lock())) {
      // What the killed worker left: still a running scan at 299 seconds...
      set_age(station.lock(), std::chrono::seconds(299));
      const int before = station.rejected();
      auto busy = start_scan().get();
      ASSERT_FALSE(busy);
      EXPECT_EQ(busy.error(), kBusy);
      EXPECT_EQ(station.rejected(), before + 1);
      // ...and cleared at 301, by the next scan itself.
      set_age(station.lock(), std::chrono::seconds(301));
    }
    const int rejected = station.rejected();
    const auto folders = station.scan_folders();
    auto scan = start_scan();
    std::vector<pid_t> worker;
    for (const auto until = Clock::now() + std::chrono::seconds(10); (worker = children()).empty();) {
      ASSERT_LT(Clock::now(), until) << "the worker did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Half the kills at a random moment of the batch, half the moment the
    // document file appears, while it is being written.
    if (cycle % 2 == 0) {
      std::uniform_int_distribution<long> delay(0, batch.count());
      std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
    } else {
      // Waits as long as the batch takes on a busy machine, not as long as
      // the first one took: the wait ends when the file appears, or when
      // the worker has ended without one.
      const auto give_up = Clock::now() + std::max<Clock::duration>(batch * 3, std::chrono::seconds(60));
      while (!station.new_document(folders) && scan.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
             Clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (pid_t p : worker) ::kill(p, SIGKILL);
    const auto left = station.new_document(folders);
    auto answer = scan.get();
    if (answer) {
      // The kill came after the worker had ended: its result must be whole.
      expect_complete_result(answer, 2);
      continue;
    }
    ++killed;
    if (left) {
      ++killed_at_pdf;
      // Whatever the kill left, a file under the final name is whole.
      const fs::path final_name = left->parent_path() / "document.pdf";
      if (fs::exists(final_name)) {
        EXPECT_EQ(pdf_pages(final_name), 2) << final_name;
      } else {
        ++unfinished;
      }
    }
    EXPECT_EQ(station.rejected(), rejected) << "the stale lock was not cleared";
    EXPECT_EQ(answer.error().find("SCAN_SUCCESS"), std::string::npos);
    EXPECT_NE(answer.error().find("stopped without an answer"), std::string::npos) << answer.error();
  }
  EXPECT_GE(killed, kCycles / 2) << "most kills must land inside the batch";
  EXPECT_GE(killed_at_pdf, kCycles / 4) << "kills must land while the document is written";
  std::printf("batch %lld ms; %d of %d workers killed, %d with a document file begun, %d of those left unfinished\n",
              static_cast<long long>(batch.count()), killed, kCycles, killed_at_pdf, unfinished);

  // After the last kill: refused while fresh, then a whole scan once stale.
  if (fs::exists(station.lock())) {
    auto busy = start_scan().get();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), kBusy);
    set_age(station.lock(), std::chrono::seconds(301));
  }
  expect_complete_result(start_scan().get(), 2);
  EXPECT_FALSE(fs::exists(station.lock()));
}

}  // namespace
}  // namespace corvane::test
