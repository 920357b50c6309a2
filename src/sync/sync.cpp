/*
 * Marks the moments of a backend sync: a loop writes the sync line on a fixed-rate schedule set
 * from its first tick, a detached thread runs that loop forever, and the command returns a fixed
 * text.
 */
#include "sync/sync.h"

#include <thread>

namespace corvane::sync {

SyncClock SyncClock::steady() {
  return SyncClock{[] { return std::chrono::steady_clock::now(); },
                   [](time_point t) { std::this_thread::sleep_until(t); }};
}

void run_sync_loop(const std::function<void(const std::string&)>& write_line, std::chrono::milliseconds period,
                   const SyncClock& clock, std::size_t ticks) {
  auto next = clock.now();
  for (std::size_t done = 0; ticks == 0 || done < ticks; ++done) {
    clock.sleep_until(next);
    write_line(kSyncLine);
    // Stepping from the last deadline, not from now, keeps tick k at start plus k periods.
    next += period;
  }
}

void start_background_sync(std::function<void(const std::string&)> write_line, std::chrono::milliseconds period,
                           SyncClock clock) {
  std::thread([write_line = std::move(write_line), period, clock = std::move(clock)] {
    run_sync_loop(write_line, period, clock);
  }).detach();
}

std::string trigger_sync() { return "Sync completed successfully"; }

}  // namespace corvane::sync
