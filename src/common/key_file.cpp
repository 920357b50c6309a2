#include "common/key_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>

#include "common/base64.h"
#include "common/paths.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// A key file is one short line; a planted link or a huge file is not one.
Result<std::string> read_small_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return err(errno == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo, os_error_text(errno));
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return err(ErrorKind::kIo, os_error_text(e));
    }
    if (n == 0 || out.size() > 4096) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the link is already visible
  ::close(fd);
}

Result<std::string> decode_or_damaged(const std::string& text, const std::string& damaged_text) {
  auto key = decode_key_text(text);
  if (!key) return err(ErrorKind::kIo, damaged_text);
  return *key;
}

}  // namespace

std::optional<std::string> decode_key_text(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r' || trimmed.back() == ' ')) {
    trimmed.pop_back();
  }
  auto key = base64_decode(trimmed);
  if (!key || key->size() != crypto_secretbox_KEYBYTES) return std::nullopt;
  return *key;
}

Result<std::string> load_key_file(const fs::path& path, bool create, const std::string& damaged_text) {
  auto text = read_small_file(path);
  if (text) return decode_or_damaged(*text, damaged_text);
  if (text.error_kind() != ErrorKind::kNotFound || !create) return text.take_error();
  if (sodium_init() < 0) return err(ErrorKind::kIo, "The cryptography library could not be initialised");
  const fs::path dir = path.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(ErrorKind::kIo, os_error_text(ec.value()));
  std::string key(crypto_secretbox_KEYBYTES, '\0');
  randombytes_buf(key.data(), key.size());
  std::string line = base64_encode(key) + "\n";
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return err(ErrorKind::kIo, os_error_text(errno));
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  int e = errno;
  ok = (::close(fd) == 0) && ok;
  sodium_memzero(line.data(), line.size());
  if (!ok) {
    ::unlink(tmpl.c_str());
    return err(ErrorKind::kIo, os_error_text(e));
  }
  int rc = ::link(tmpl.c_str(), path.c_str());
  e = errno;
  ::unlink(tmpl.c_str());
  if (rc == 0) {
    sync_folder(dir);
    return key;
  }
  if (e != EEXIST) return err(ErrorKind::kIo, os_error_text(e));
  auto theirs = read_small_file(path);
  if (!theirs) return theirs.take_error();
  return decode_or_damaged(*theirs, damaged_text);
}

}  // namespace corvane
