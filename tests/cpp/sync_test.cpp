#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "sync/sync.h"

using namespace corvane::sync;

TEST(BackgroundSync, WritesAtOnceThenEveryPeriod) {
  // The task is detached and outlives the test, so what it touches is shared.
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::chrono::steady_clock::time_point> ticks;
    std::vector<std::string> lines;
  };
  auto seen = std::make_shared<Seen>();
  auto start = std::chrono::steady_clock::now();
  start_background_sync(
      [seen](const std::string& line) {
        std::lock_guard<std::mutex> l(seen->m);
        seen->ticks.push_back(std::chrono::steady_clock::now());
        seen->lines.push_back(line);
        seen->cv.notify_all();
      },
      std::chrono::milliseconds(200));
  std::unique_lock<std::mutex> l(seen->m);
  ASSERT_TRUE(seen->cv.wait_for(l, std::chrono::seconds(5), [&] { return seen->ticks.size() >= 3; }));
  EXPECT_EQ(seen->lines[0], "Performing background database sync...");
  EXPECT_LT(seen->ticks[0] - start, std::chrono::milliseconds(100));  // first tick is immediate
  EXPECT_GE(seen->ticks[1] - seen->ticks[0], std::chrono::milliseconds(150));
  EXPECT_GE(seen->ticks[2] - seen->ticks[0], std::chrono::milliseconds(350));
}

TEST(TriggerSync, AnswersFixedText) { EXPECT_EQ(trigger_sync(), "Sync completed successfully"); }
