// The per-user scan lock: `corvane_scanner.lock` in the user's temporary
// folder. While the file exists a scan is running; a file last modified more
// than 300 seconds ago is taken to be left over from a crashed worker.
//
// A held lock owns the file and its handle and removes the file when
// destroyed. Any thread may take or drop one (the worker takes it once, on
// its main thread); take() says why it could not.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "common/result.h"

namespace corvane::scanner {

class ScanLock {
 public:
  // Removes a stale lock file, then creates the lock file exclusively.
  // Errors: kBusy "the scan lock is held" when the file exists (a scan is
  // running); kIo with the system's text when it cannot be made for any
  // other reason (a missing or read-only folder, a full disk), which must
  // not be mistaken for a running scan.
  static Result<std::unique_ptr<ScanLock>> take(
      const std::filesystem::path& lock_path,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // take() without the reason: null when the lock could not be had.
  static std::unique_ptr<ScanLock> acquire(
      const std::filesystem::path& lock_path,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  ~ScanLock();  // closes the handle and deletes the file, errors ignored
  ScanLock(const ScanLock&) = delete;
  ScanLock& operator=(const ScanLock&) = delete;

 private:
  ScanLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_;
};

inline constexpr std::chrono::seconds kLockStaleAfter{300};

}  // namespace corvane::scanner
