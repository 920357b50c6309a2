// The backend's sync hooks. Mirroring itself is done by the UI layer; these
// only mark the moments at which a backend-side sync would run.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace corvane::sync {

inline constexpr char kSyncLine[] = "Performing background database sync...";

// Starts one detached thread that writes kSyncLine through `write_line` at
// once and then every `period`. Missed ticks (machine asleep) are delivered
// back to back, like a fixed-rate timer. Returns immediately.
void start_background_sync(std::function<void(const std::string&)> write_line,
                           std::chrono::milliseconds period = std::chrono::seconds(60));

// The trigger_sync command: never fails.
std::string trigger_sync();

}  // namespace corvane::sync
