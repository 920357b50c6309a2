#include "scanner/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/paths.h"

namespace corvane::scanner {

Result<std::unique_ptr<ScanLock>> ScanLock::take(const std::filesystem::path& lock_path,
                                                 std::chrono::system_clock::time_point now) {
  struct stat st {};
  if (::lstat(lock_path.c_str(), &st) == 0) {
    auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    long long age_ns = now_ns - mtime_ns;
    // A modification time in the future gives a negative age: left alone.
    // The age counts in whole elapsed seconds, so 300.9 s is not yet stale.
    if (age_ns > 0 && age_ns / 1000000000LL > kLockStaleAfter.count()) ::unlink(lock_path.c_str());
  }
  int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // O_EXCL answers EEXIST for any name already there, a planted link too:
    // either way another holder has the name.
    if (errno == EEXIST) return err(ErrorKind::kBusy, "the scan lock is held");
    return err(ErrorKind::kIo, "Cannot create the scan lock " + lock_path.string() + ": " + os_error_text(errno));
  }
  return std::unique_ptr<ScanLock>(new ScanLock(lock_path, fd));
}

std::unique_ptr<ScanLock> ScanLock::acquire(const std::filesystem::path& lock_path,
                                            std::chrono::system_clock::time_point now) {
  auto lock = take(lock_path, now);
  if (!lock) return nullptr;
  return std::move(*lock);
}

ScanLock::~ScanLock() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

}  // namespace corvane::scanner
