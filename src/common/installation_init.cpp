/*
 * Makes the first super-administrator credentials and writes them into an installation INI file.
 * random_superadmin draws a PIN and a badge through random_digits. write_initial_superadmin reads
 * the current text, treating a missing file as empty, and refuses when a PIN is already set.
 * Otherwise it rewrites the text with with_superadmin and writes it to a 0600 temporary file,
 * which is synced and then renamed over the target.
 */
#include "common/installation_init.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "common/files.h"
#include "common/paths.h"
#include "common/random.h"
#include "common/settings.h"
#include "common/text.h"

namespace corvane {
namespace {

// `count` decimal digits, each uniform: bytes of 250 and above are drawn
// again so that no digit comes up more often than another.
Result<std::string> random_digits(int count) {
  std::string out;
  while (static_cast<int>(out.size()) < count) {
    // Each round draws 16 bytes; rejected bytes are made up by further rounds until `count` digits
    // are held.
    auto bytes = secure_random_bytes(16);
    if (!bytes) return err(ErrorKind::kExternal, "The system's random source did not answer");
    for (char c : *bytes) {
      const auto b = static_cast<unsigned char>(c);
      // Example: byte 137 gives '7', and byte 252 is skipped. Keeping 250–255 would give the
      // digits 0–5 a 26th chance each, against 25 for the digits 6–9.
      if (b < 250 && static_cast<int>(out.size()) < count) out += static_cast<char>('0' + b % 10);
    }
  }
  return out;
}

std::string key_of(const std::string& line) {
  auto eq = line.find('=');
  return eq == std::string::npos ? std::string() : trim(line.substr(0, eq));
}

Result<std::string> read_text(const std::filesystem::path& file) {
  auto text = read_whole_file(file);
  // A missing file counts as empty text, so a first run starts from nothing instead of failing.
  if (!text && text.error_kind() == ErrorKind::kNotFound) return std::string();
  if (!text) return err(ErrorKind::kIo, "Cannot read " + file.string() + ": " + text.error());
  return text;
}

}  // namespace

Result<InitialSuperadmin> random_superadmin() {
  // Six digits from 100000 to 999999, as installers have always been given:
  // a leading 0 is drawn again (some keypads and spreadsheets drop it).
  Result<std::string> pin = std::string("0");
  while (pin && (*pin)[0] == '0') pin = random_digits(6);
  if (!pin) return pin.take_error();
  auto badge = random_digits(7);
  if (!badge) return badge.take_error();
  return InitialSuperadmin{*pin, "SA-" + *badge};
}

std::string with_superadmin(const std::string& text, const InitialSuperadmin& who) {
  std::istringstream in(text);
  std::string line, section, out;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    // `section` holds the most recent header; lines before any header belong to no section.
    if (!t.empty() && t.front() == '[' && t.back() == ']') section = trim(t.substr(1, t.size() - 2));
    // Comment lines, starting with # or ;, are kept even inside [superadmin].
    if (section == "superadmin" && !t.empty() && t[0] != '#' && t[0] != ';') {
      std::string k = key_of(t);
      if (k == "pin" || k == "badge") continue;
    }
    out += line + "\n";
  }
  // Puts a blank line before the new section unless the text already ends in one; empty text gets
  // none.
  if (!out.empty() && out.size() >= 2 && out.substr(out.size() - 2) != "\n\n") out += "\n";
  // An existing [superadmin] header and its other keys stay where they were; the pin and badge go
  // into a fresh section at the end.
  out += "[superadmin]\npin = " + who.pin + "\nbadge = " + who.badge + "\n";
  return out;
}

Result<void> write_initial_superadmin(const std::filesystem::path& file, const InitialSuperadmin& who) {
  auto text = read_text(file);
  if (!text) return text.take_error();
  InstallationSettings current;
  current.merge_ini(*text);
  // The refusal rests on the settings reader's view of the file, not on the line scan in
  // with_superadmin.
  if (!current.superadmin_pin().empty()) {
    return err(ErrorKind::kInvalidArgument, file.string() +
                                                " already has a super-administrator PIN; it was left unchanged. "
                                                "Remove its [superadmin] pin line first to make a new one.");
  }

  std::error_code ec;
  if (file.has_parent_path()) {
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return err(ErrorKind::kIo, "Cannot create " + file.parent_path().string() + ": " + ec.message());
  }
  const std::string content = with_superadmin(*text, who);
  const std::filesystem::path temp = file.string() + ".new";
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return err(ErrorKind::kIo, "Cannot write " + temp.string() + ": " + os_error_text(errno));
  // The umask may have narrowed the mode, never widened it; make it exact.
  ::fchmod(fd, 0600);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return err(ErrorKind::kIo, "Cannot write " + temp.string() + ": " + os_error_text(e));
    }
    done += static_cast<size_t>(n);
  }
  // The data is synced before the rename, so the name never points at a file whose content is
  // still unwritten; a failing close is reported too.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return err(ErrorKind::kIo, "Cannot write " + temp.string() + ": " + os_error_text(e));
  }
  // rename swaps the file in one step; on failure the original stays whole and only the temporary
  // file is removed.
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return err(ErrorKind::kIo, "Cannot replace " + file.string() + ": " + os_error_text(e));
  }
  return {};
}

}  // namespace corvane
