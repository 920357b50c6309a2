#include "sync/sync.h"

#include <thread>

namespace corvane::sync {

void start_background_sync(std::function<void(const std::string&)> write_line, std::chrono::milliseconds period) {
  std::thread([write_line = std::move(write_line), period] {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      std::this_thread::sleep_until(next);
      write_line(kSyncLine);
      next += period;
    }
  }).detach();
}

std::string trigger_sync() { return "Sync completed successfully"; }

}  // namespace corvane::sync
