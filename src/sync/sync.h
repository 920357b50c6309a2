// The backend's sync hooks. Mirroring itself is done by the UI layer; these
// only mark the moments at which a backend-side sync would run.
//
// Owns nothing but the one detached thread start_background_sync leaves
// running for the life of the process. Every function may be called from any
// thread; `write_line` is called from the loop's thread. Nothing here fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace corvane::sync {

inline constexpr char kSyncLine[] = "Performing background database sync...";

// The waits of the sync task. The task never reads the time itself, so a
// test can hand it a clock that only records what it was asked to wait for.
struct SyncClock {
  using time_point = std::chrono::steady_clock::time_point;
  std::function<time_point()> now;
  std::function<void(time_point)> sleep_until;

  static SyncClock steady();
};

// The task's loop on the calling thread: kSyncLine through `write_line` at
// once and then at every `period` after the start. Missed ticks (machine
// asleep) are delivered back to back, like a fixed-rate timer. Runs `ticks`
// ticks, or forever when `ticks` is 0.
void run_sync_loop(const std::function<void(const std::string&)>& write_line, std::chrono::milliseconds period,
                   const SyncClock& clock, std::size_t ticks = 0);

// Starts one detached thread running run_sync_loop forever. Returns
// immediately.
void start_background_sync(std::function<void(const std::string&)> write_line,
                           std::chrono::milliseconds period = std::chrono::seconds(60),
                           SyncClock clock = SyncClock::steady());

// The trigger_sync command: never fails.
std::string trigger_sync();

}  // namespace corvane::sync
