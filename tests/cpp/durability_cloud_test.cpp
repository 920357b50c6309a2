// corvane-cloud killed with SIGKILL, cycle after cycle, under writes from
// several clients at once, on a SQLite file and on a private MariaDB server.
// Only the endpoint's HTTP protocol is used to write and to read back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "kill_loop.h"
#include "temp_dir.h"

namespace corvane::test {
namespace {

const std::string kBinary = std::string(CORVANE_BINARY_DIR) + "/corvane-cloud";
constexpr int kCycles = 20;

// CORVANE_DURABILITY_SEED repeats a run that found something.
unsigned seed() {
  if (const char* s = std::getenv("CORVANE_DURABILITY_SEED"))
    return static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  return std::random_device{}();
}

void run_loop(CloudKillLoop::Options o) {
  o.binary = kBinary;
  o.clients = 6;
  o.seed = seed();
  SCOPED_TRACE("CORVANE_DURABILITY_SEED=" + std::to_string(o.seed));
  CloudKillLoop loop(o);
  LoopFigures f;
  for (int i = 0; i < kCycles; ++i) ASSERT_TRUE(loop.cycle(f)) << testing::PrintToString(f.faults);
  ASSERT_TRUE(loop.finish(f)) << testing::PrintToString(f.faults);
  EXPECT_EQ(f.cycles, kCycles);
  // Enough writes were in flight at each kill for the loop to mean something.
  EXPECT_GT(f.acknowledged, kCycles * 20);
  EXPECT_EQ(f.integrity_failures, 0);
  EXPECT_EQ(f.lost, 0);
  EXPECT_EQ(f.failed_restarts, 0);
  EXPECT_TRUE(f.faults.empty()) << testing::PrintToString(f.faults);
  std::printf("%ld cycles, %ld acknowledged writes, %ld integrity failures, %ld lost\n", f.cycles, f.acknowledged,
              f.integrity_failures, f.lost);
}

TEST(CloudKillLoop, SqliteKeepsEveryAcknowledgedWriteOfSeveralClients) {
  TempDir dir("cloud-kill-loop");
  CloudKillLoop::Options o;
  o.sqlite_file = dir / "cloud.db";
  o.database = o.sqlite_file.string();
  o.dir = dir.path();
  run_loop(o);
}

TEST(CloudKillLoop, MariaDbKeepsEveryAcknowledgedWriteOfSeveralClients) {
  TempDir dir("cloud-kill-loop-mariadb");
  PrivateMariaDb db(dir.path());
  const std::string started = db.start();
  ASSERT_TRUE(started.empty()) << started;
  CloudKillLoop::Options o;
  o.database = db.address();
  o.mariadb = &db;
  o.dir = dir.path();
  run_loop(o);
}

}  // namespace
}  // namespace corvane::test
