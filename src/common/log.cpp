#include "common/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace corvane {

namespace {
// The version text is part of the log format other tools grep for; it does
// not follow the program's version.
constexpr const char kLogVersion[] = "v1.1.72";
}  // namespace

void print_line(const std::string& line) {
  std::string text = line + "\n";
  // One stdio call per line keeps lines of concurrent threads whole; flushing
  // makes progress visible to the parent while the scan runs.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void ScannerLog::operator()(const std::string& message) const {
  if (!file_.empty()) {
    int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::string entry = "[" + std::to_string(static_cast<long long>(std::time(nullptr))) + "] [" + kLogVersion +
                          "] " + message + "\n";
      ssize_t ignored = ::write(fd, entry.data(), entry.size());
      (void)ignored;
      ::close(fd);
    }
  }
  print_line(message);
}

}  // namespace corvane
