// The scanner log: `corvane_scanner.log` in the user's temporary folder,
// shared by the scan worker and the e-mail commands.
//
// Thread-safety: a ScannerLog may be called from any thread and any number of
// processes at once; each entry is one append-mode write, so entries of
// different writers never interleave inside a line.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace corvane {

inline constexpr const char kScannerLogName[] = "corvane_scanner.log";

// Where a module sends its progress lines. An empty sink drops them.
using LogSink = std::function<void(const std::string& line)>;

class ScannerLog {
 public:
  // Standard output only (no file could be resolved).
  ScannerLog() = default;
  // The log inside the user's temporary folder `temp_dir`.
  explicit ScannerLog(const std::filesystem::path& temp_dir) : file_(temp_dir / kScannerLogName) {}

  // log_msg: appends "[{seconds since 1970}] [v1.1.72] {message}\n" to the
  // log and writes "{message}\n" to standard output. Never fails: a log file
  // that cannot be opened or written is skipped, the standard-output line is
  // written in any case.
  void operator()(const std::string& message) const;

  const std::filesystem::path& file() const { return file_; }
  LogSink sink() const {
    return [log = *this](const std::string& line) { log(line); };
  }

 private:
  std::filesystem::path file_;
};

// Writes one whole line to standard output (no log entry). Lines written
// from several threads never interleave.
void print_line(const std::string& line);

}  // namespace corvane
