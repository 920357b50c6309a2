// The diagnostics log: `corvane.log` in the terminal's state folder, where the
// page records every failure it catches (and the progress lines that belong
// with them), so that what went wrong on a terminal can be read after the
// window is gone. It rotates: when an entry would take the file past
// `max_bytes`, corvane.log becomes corvane.log.1, .1 becomes .2, and so on;
// the oldest of `files` is dropped.
//
// Thread-safety: append() may be called from any thread; entries are written
// whole, in call order. One window writes one folder's log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "common/result.h"

namespace corvane {

inline constexpr const char kDiagnosticsLogName[] = "corvane.log";

class DiagnosticsLog {
 public:
  static constexpr std::uint64_t kDefaultMaxBytes = std::uint64_t{1} << 20;
  static constexpr int kDefaultFiles = 5;

  // An empty `folder` means no state folder could be resolved: every append
  // then fails with kNotFound.
  explicit DiagnosticsLog(std::filesystem::path folder, std::uint64_t max_bytes = kDefaultMaxBytes,
                          int files = kDefaultFiles);

  // Writes "{UTC time, ISO 8601 to the millisecond} {line}\n", the line
  // passed through escape_controls so it stays one line. Errors (kIo): "Cannot
  // write {file}: {system text}".
  Result<void> append(const std::string& line);

  std::filesystem::path file() const;

 private:
  Result<void> rotate();

  std::filesystem::path folder_;
  std::uint64_t max_bytes_;
  int files_;
  std::mutex mutex_;
};

}  // namespace corvane
