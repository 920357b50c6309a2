#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "sync/sync.h"

using namespace corvane::sync;
using namespace std::chrono_literals;

namespace {
// A clock that never waits: it records each wake-up asked for and moves its
// own time there, or later when the test says the machine was asleep.
struct FakeClock {
  SyncClock::time_point t{std::chrono::seconds(1000)};
  std::vector<SyncClock::time_point> waits;
  std::chrono::milliseconds oversleep_once{0};
  SyncClock clock() {
    return SyncClock{[this] { return t; },
                     [this](SyncClock::time_point until) {
                       waits.push_back(until);
                       if (until > t) t = until;
                       t += oversleep_once;
                       oversleep_once = 0ms;
                     }};
  }
};
}  // namespace

TEST(BackgroundSync, WritesAtOnceThenEveryPeriod) {
  FakeClock fake;
  const auto start = fake.t;
  std::vector<std::string> lines;
  run_sync_loop([&](const std::string& line) { lines.push_back(line); }, 60s, fake.clock(), 3);
  EXPECT_EQ(lines, std::vector<std::string>(3, "Performing background database sync..."));
  EXPECT_EQ(fake.waits, (std::vector<SyncClock::time_point>{start, start + 60s, start + 120s}));
}

TEST(BackgroundSync, MissedTicksComeBackToBack) {
  FakeClock fake;
  const auto start = fake.t;
  std::vector<SyncClock::time_point> written_at;
  fake.oversleep_once = 150s;  // asleep through the next two ticks
  run_sync_loop([&](const std::string&) { written_at.push_back(fake.t); }, 60s, fake.clock(), 4);
  // The schedule keeps its fixed rate: ticks 2 and 3 are already due and are
  // written at once; tick 4 waits for its own time.
  EXPECT_EQ(fake.waits, (std::vector<SyncClock::time_point>{start, start + 60s, start + 120s, start + 180s}));
  EXPECT_EQ(written_at, (std::vector<SyncClock::time_point>{start + 150s, start + 150s, start + 150s, start + 180s}));
}

TEST(BackgroundSync, StartedTaskWritesFromItsOwnThread) {
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };
  // The task is detached and outlives the test, so what it touches is shared.
  auto seen = std::make_shared<Seen>();
  start_background_sync(
      [seen](const std::string& line) {
        std::lock_guard<std::mutex> l(seen->m);
        seen->lines.push_back(line);
        seen->cv.notify_all();
      },
      std::chrono::hours(1));
  std::unique_lock<std::mutex> l(seen->m);
  ASSERT_TRUE(seen->cv.wait_for(l, std::chrono::seconds(30), [&] { return !seen->lines.empty(); }));
  EXPECT_EQ(seen->lines[0], "Performing background database sync...");
}

TEST(TriggerSync, AnswersFixedText) { EXPECT_EQ(trigger_sync(), "Sync completed successfully"); }
