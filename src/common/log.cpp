#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include "common/text.h"

namespace corvane {

namespace {
// The version text is part of the log format other tools grep for; it does
// not follow the program's version.
constexpr const char kLogVersion[] = "v1.1.72";

// Opens the log for appending, or returns -1. No symbolic link is followed
// and a FIFO planted in its place does not block; what is found there must
// be a regular file of this user with no second name, the checks the private
// temporary folder gets, so that another user of a shared folder cannot make
// the log write into a file of theirs or of ours elsewhere.
int open_log(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    ::close(fd);
    return -1;
  }
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  return fd;
}
}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      append_hex(out, c);
    }
  }
  return out;
}

void print_line(const std::string& line) {
  std::string text = escape_controls(line) + "\n";
  // One stdio call per line keeps lines of concurrent threads whole; flushing
  // makes progress visible to the parent while the scan runs.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void ScannerLog::operator()(const std::string& message) const {
  if (!file_.empty()) {
    int fd = open_log(file_);
    if (fd >= 0) {
      std::string entry = "[" + std::to_string(static_cast<long long>(std::time(nullptr))) + "] [" + kLogVersion +
                          "] " + escape_controls(message) + "\n";
      ssize_t ignored = ::write(fd, entry.data(), entry.size());
      (void)ignored;
      ::close(fd);
    }
  }
  print_line(message);
}

}  // namespace corvane
