/*
 * Reads a whole file through one descriptor with a byte cap, and writes one through stdio. The
 * shorter read overload forwards to the errnum one, so both give the same Result. Every failure
 * becomes a Result carrying the system's text.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/paths.h"

namespace corvane {

Result<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t limit, FollowLinks follow) {
  int errnum = 0;
  return read_whole_file(path, limit, follow, errnum);
}

Result<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t limit, FollowLinks follow,
                                    int& errnum) {
  errnum = 0;
  // With kNo, a link as the last component makes open fail (ELOOP), which reaches the caller as
  // kIo, not kNotFound.
  const int flags = O_RDONLY | O_CLOEXEC | (follow == FollowLinks::kNo ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    errnum = errno;
    return err(errno == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo, os_error_text(errno));
  }
  const auto too_large = [&] {
    ::close(fd);
    errnum = EFBIG;
    return err(ErrorKind::kInvalidArgument, path.string() + " holds more than " + std::to_string(limit) + " bytes");
  };
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // st_size is trusted only for a regular file; a pipe or device is limited only by the running
  // count below.
  if (regular && static_cast<std::uint64_t>(st.st_size) > limit) return too_large();
  std::string out;
  if (regular) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      errnum = e;
      ::close(fd);
      return err(ErrorKind::kIo, os_error_text(e));
    }
    if (n == 0) break;
    // Example: limit 100, 80 bytes held, a read of 30 makes 110, so the call stops with EFBIG
    // before appending.
    if (out.size() + static_cast<std::uint64_t>(n) > limit) return too_large();
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return err(ErrorKind::kIo, os_error_text(errno));
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // errno is saved before fclose can change it; a close error replaces it only when the write
  // itself succeeded.
  int saved = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return err(ErrorKind::kIo, os_error_text(saved));
  }
  return {};
}

}  // namespace corvane
