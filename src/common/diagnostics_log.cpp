/*
 * Appends timestamped lines to a size-capped log file in a folder. When the next entry would pass
 * max_bytes, the log is first rotated into numbered copies. append builds each entry outside the
 * lock, then under the mutex checks the size, rotates if needed and writes with O_APPEND. Entries
 * from several threads therefore neither interleave nor race a rotation.
 */
#include "common/diagnostics_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/log.h"
#include "common/paths.h"

namespace corvane {
namespace fs = std::filesystem;

namespace {
std::string utc_now() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // The milliseconds within the current second are printed as ".mmm" after the seconds, followed
  // by "Z" for UTC.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

fs::path numbered(const fs::path& file, int n) {
  // An n of 0 is the live log itself; an n of 2 is the same path with ".2" added.
  return n == 0 ? file : fs::path(file.string() + "." + std::to_string(n));
}
}  // namespace

DiagnosticsLog::DiagnosticsLog(fs::path folder, std::uint64_t max_bytes, int files)
    : folder_(std::move(folder)), max_bytes_(max_bytes), files_(files < 1 ? 1 : files) {}

fs::path DiagnosticsLog::file() const { return folder_.empty() ? fs::path() : folder_ / kDiagnosticsLogName; }

Result<void> DiagnosticsLog::rotate() {
  const fs::path log = file();
  std::error_code ec;
  if (files_ == 1) {
    fs::remove(log, ec);
  } else {
    // Drops the oldest copy, then moves each remaining file up one number. With files_ of 3, ".2"
    // is removed, ".1" becomes ".2" and the live log becomes ".1"; missing copies are skipped.
    fs::remove(numbered(log, files_ - 1), ec);
    for (int n = files_ - 2; n >= 0; --n) {
      fs::path from = numbered(log, n);
      if (!fs::exists(from, ec)) continue;
      fs::rename(from, numbered(log, n + 1), ec);
      if (ec) return err(ErrorKind::kIo, "Cannot write " + log.string() + ": " + ec.message());
    }
  }
  return {};
}

Result<void> DiagnosticsLog::append(const std::string& line) {
  if (folder_.empty()) return err(ErrorKind::kNotFound, "The terminal's state folder could not be resolved");
  std::string entry = utc_now() + " " + escape_controls(line) + "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  const fs::path log = file();
  struct stat st {};
  // Rotation needs a non-empty file, so an entry larger than max_bytes still goes into a fresh
  // file. lstat measures a link itself, not the file it points to.
  if (::lstat(log.c_str(), &st) == 0 && st.st_size > 0 &&
      static_cast<std::uint64_t>(st.st_size) + entry.size() > max_bytes_) {
    if (auto r = rotate(); !r) return r;
  }
  // No symbolic link is followed: the folder is the user's own, but a link
  // left there must not send the entries elsewhere.
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err(ErrorKind::kIo, "Cannot write " + log.string() + ": " + os_error_text(errno));
  std::size_t off = 0;
  // Loops until the whole entry is written, covering partial writes and retrying after EINTR.
  while (off < entry.size()) {
    ssize_t n = ::write(fd, entry.data() + off, entry.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error code is saved before close, which may change errno.
      int e = errno;
      ::close(fd);
      return err(ErrorKind::kIo, "Cannot write " + log.string() + ": " + os_error_text(e));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return err(ErrorKind::kIo, "Cannot write " + log.string() + ": " + os_error_text(errno));
  return {};
}

}  // namespace corvane
