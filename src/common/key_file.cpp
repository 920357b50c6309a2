/*
 * Keeps a libsodium secretbox key, Base64-encoded, in a file, and seals and opens text with it.
 * load_key_file reads through read_key, which caps the size, refuses links, and reports an
 * oversized or undecodable file with `damaged_text`. When the file is missing and `create` is set,
 * a new key is written to a hidden temporary file, then hard-linked into place. seal_box and
 * open_box share one layout: the nonce, then MAC and ciphertext, all Base64-encoded.
 */
#include "common/key_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/paths.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened is skipped; the key is already in place.
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the link is already visible
  ::close(fd);
}

// A key file is one short line; a planted link is refused, and a file
// longer than a few lines is damaged, whatever it starts with.
Result<std::string> read_key(const fs::path& path, const std::string& damaged_text) {
  constexpr std::uint64_t kLongestKeyFile = 4096;
  auto text = read_whole_file(path, kLongestKeyFile, FollowLinks::kNo);
  if (!text) {
    // An over-long file is reported as damaged rather than with the kInvalidArgument of
    // read_whole_file.
    if (text.error_kind() == ErrorKind::kInvalidArgument) return err(ErrorKind::kIo, damaged_text);
    return text.take_error();
  }
  auto key = decode_key_text(*text);
  if (!key) return err(ErrorKind::kIo, damaged_text);
  return *key;
}

}  // namespace

std::optional<std::string> decode_key_text(const std::string& text) {
  std::string trimmed = text;
  // Only trailing line ends and spaces are dropped; leading ones reach base64_decode and make it
  // fail or decode wrongly.
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r' || trimmed.back() == ' ')) {
    trimmed.pop_back();
  }
  auto key = base64_decode(trimmed);
  if (!key || key->size() != crypto_secretbox_KEYBYTES) return std::nullopt;
  return *key;
}

std::string seal_box(std::string_view plain, const std::string& key) {
  // Example: a 10-byte plain text takes 24 nonce, 16 MAC and 10 cipher bytes, 50 bytes before
  // Base64.
  std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), nonce, reinterpret_cast<const unsigned char*>(key.data()));
  return base64_encode(out);
}

std::optional<std::string> open_box(std::string_view text, const std::string& key) {
  auto raw = base64_decode(text);
  // Text shorter than nonce plus MAC cannot hold a box; this check also keeps the subtraction
  // below from wrapping.
  if (!raw || raw->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  const auto* nonce = reinterpret_cast<const unsigned char*>(raw->data());
  const unsigned char* box = nonce + crypto_secretbox_NONCEBYTES;
  size_t box_len = raw->size() - crypto_secretbox_NONCEBYTES;
  std::string plain(box_len - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), box, box_len, nonce,
                                 reinterpret_cast<const unsigned char*>(key.data())) != 0) {
    return std::nullopt;
  }
  return plain;
}

Result<std::string> load_key_file(const fs::path& path, bool create, const std::string& damaged_text) {
  auto existing = read_key(path, damaged_text);
  // Any result other than a missing file, or a missing file without `create`, is returned
  // unchanged.
  if (existing || existing.error_kind() != ErrorKind::kNotFound || !create) return existing;
  if (!sodium_ready()) return err(ErrorKind::kIo, "The cryptography library could not be initialised");
  const fs::path dir = path.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(ErrorKind::kIo, os_error_text(ec.value()));
  std::string key(crypto_secretbox_KEYBYTES, '\0');
  randombytes_buf(key.data(), key.size());
  std::string line = base64_encode(key) + "\n";
  // The temporary file sits in the same folder, so link() stays within one file system.
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return err(ErrorKind::kIo, os_error_text(errno));
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  int e = errno;
  ok = (::close(fd) == 0) && ok;
  // The Base64 copy of the key is wiped once written; the raw key is still returned to the caller.
  sodium_memzero(line.data(), line.size());
  if (!ok) {
    ::unlink(tmpl.c_str());
    return err(ErrorKind::kIo, os_error_text(e));
  }
  // link() fails with EEXIST rather than replacing, so a file another process linked first is
  // kept; the temporary name is unlinked either way.
  int rc = ::link(tmpl.c_str(), path.c_str());
  e = errno;
  ::unlink(tmpl.c_str());
  if (rc == 0) {
    sync_folder(dir);
    return key;
  }
  if (e != EEXIST) return err(ErrorKind::kIo, os_error_text(e));
  // Another process won the race, so its key is read and used.
  return read_key(path, damaged_text);
}

}  // namespace corvane
