// The scanner log: `corvane_scanner.log` in the user's temporary folder,
// shared by the scan worker and the e-mail commands.
//
// Thread-safety: a ScannerLog may be called from any thread and any number of
// processes at once; each entry is one append-mode write, so entries of
// different writers never interleave inside a line.
//
// Every line is one line: messages quote names that come from the network
// (a scanner advertises its own vendor and model), so control characters are
// written as visible escapes and can never start a line of their own.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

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
  // log and writes "{message}\n" to standard output, the message passed
  // through escape_controls. Never fails: a log file that cannot be opened or
  // written is skipped, the standard-output line is written in any case.
  //
  // The temporary folder may be shared (TMPDIR=/tmp), so the log is never
  // reached through a symbolic link, and a log file that is not a regular
  // file of this user with one name is skipped; one readable or writable by
  // others is made private (0600) first.
  void operator()(const std::string& message) const;

  const std::filesystem::path& file() const { return file_; }
  LogSink sink() const {
    return [log = *this](const std::string& line) { log(line); };
  }

 private:
  std::filesystem::path file_;
};

// Writes one whole line to standard output (no log entry), passed through
// escape_controls. Lines written from several threads never interleave.
void print_line(const std::string& line);

// `text` with every control character made visible: line feed, carriage
// return and tab as \n, \r and \t, every other C0 character and DEL as \xHH
// (two lower-case hex digits). Everything else, UTF-8 included, is kept.
std::string escape_controls(std::string_view text);

}  // namespace corvane
