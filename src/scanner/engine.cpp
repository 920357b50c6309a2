#include "scanner/engine.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "common/paths.h"

namespace corvane::scanner {
namespace fs = std::filesystem;

EngineLocation engine_location(const fs::path& data_dir, const fs::path& temp_dir) {
  fs::path base = data_dir;
  if (base.empty()) {
    // Without a home folder there is no per-user data folder; the private
    // temporary folder is the only place that belongs to this user alone.
    base = temp_dir / "corvane";
  }
  EngineLocation loc;
  loc.folder = base / "scan-engine";
  loc.executable = loc.folder / kEngineAppDir / kEngineExeName;
  return loc;
}

std::optional<fs::path> find_engine_archive(const fs::path& exe_path) {
  fs::path current = exe_path;
  for (int pass = 0; pass < 4; ++pass) {
    if (!current.has_parent_path() || current.parent_path() == current) continue;
    fs::path parent = current.parent_path();
    std::error_code ec;
    fs::path direct = parent / "resources" / kEngineArchiveName;
    if (fs::exists(direct, ec)) return direct;
    fs::path nested = parent / "_up_" / "resources" / kEngineArchiveName;
    if (fs::exists(nested, ec)) return nested;
    current = parent;
  }
  return std::nullopt;
}

namespace {
bool entry_stays_inside(const fs::path& name) {
  if (name.empty() || name.is_absolute() || name.has_root_name() || name.has_root_directory()) return false;
  for (const auto& part : name) {
    if (part == "..") return false;
  }
  return true;
}
}  // namespace

Result<void> unpack_archive(const fs::path& archive_path, const fs::path& dest) {
  struct archive* in = archive_read_new();
  archive_read_support_format_zip(in);
  archive_read_support_filter_all(in);
  struct archive* out = archive_write_disk_new();
  // A second guard against ".." in the final path; `base` is normalised so
  // that a folder given with ".." of its own is not refused as well.
  std::error_code ec;
  fs::path base = fs::absolute(dest, ec).lexically_normal();
  if (ec) base = dest;
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  archive_write_disk_set_standard_lookup(out);
  auto failure = [&](struct archive* a) {
    const char* why = archive_error_string(a);
    return err(ErrorKind::kIo, "The engine archive " + archive_path.string() +
                                   " is damaged or unreadable: " + (why != nullptr ? why : "unknown error"));
  };
  Result<void> outcome;
  if (archive_read_open_filename(in, archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    outcome = failure(in);
  } else {
    struct archive_entry* entry = nullptr;
    int rc = ARCHIVE_OK;
    while ((rc = archive_read_next_header(in, &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
      // Entries are written below `dest` only: absolute names, ".." steps
      // and links (which could point a later entry elsewhere) are skipped.
      const char* raw_name = archive_entry_pathname(entry);
      if (raw_name == nullptr) continue;
      // A copy: setting the entry's path below frees the text it points to.
      const fs::path name = raw_name;
      if (!entry_stays_inside(name)) continue;
      auto type = archive_entry_filetype(entry);
      if (type != AE_IFREG && type != AE_IFDIR) continue;
      if (archive_entry_hardlink(entry) != nullptr) continue;
      fs::path target = base / name;
      archive_entry_set_pathname(entry, target.c_str());
      // Without this, Windows-made archives come out without the execute bit.
      if (type == AE_IFREG && name.filename() == kEngineExeName) archive_entry_set_perm(entry, 0755);
      if (archive_write_header(out, entry) != ARCHIVE_OK) continue;
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int data_rc = ARCHIVE_OK;
      while ((data_rc = archive_read_data_block(in, &buf, &size, &offset)) == ARCHIVE_OK || data_rc == ARCHIVE_WARN) {
        if (archive_write_data_block(out, buf, size, offset) != ARCHIVE_OK) break;
      }
      archive_write_finish_entry(out);
      if (data_rc != ARCHIVE_EOF && data_rc != ARCHIVE_OK) {
        outcome = failure(in);
        break;
      }
    }
    if (outcome && rc != ARCHIVE_EOF) outcome = failure(in);
  }
  archive_read_free(in);
  archive_write_free(out);
  return outcome;
}

namespace {
// Whether no other user can have put or changed the engine: the executable
// and every folder from the engine folder's parent down to it belong to this
// user and are not writable by others. The folder can lie in a shared
// temporary folder (no data folder, TMPDIR=/tmp), where another user could
// otherwise plant a program for the scan to run.
bool owned_by_this_user(const EngineLocation& where) {
  std::vector<fs::path> chain = {where.executable};
  for (fs::path p = where.executable.parent_path(); !p.empty(); p = p.parent_path()) {
    chain.push_back(p);
    if (p == where.folder.parent_path() || p == p.parent_path()) break;
  }
  for (const auto& p : chain) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & S_IWOTH) != 0) return false;
  }
  return true;
}

Error not_private(const EngineLocation& where) {
  return err(ErrorKind::kIo,
             "The scan engine " + where.executable.string() + " is not a private file of this user and is not run.");
}
}  // namespace

Result<fs::path> ensure_scan_engine(const fs::path& exe_path, const EngineLocation& where, const ScannerLog& log) {
  std::error_code ec;
  if (fs::exists(where.executable, ec)) {
    if (!owned_by_this_user(where)) return not_private(where);
    return where.executable;
  }

  log("NAPS2 not found in AppData. Extracting bundled NAPS2 engine...");
  auto archive = find_engine_archive(exe_path);
  if (!archive) return err(ErrorKind::kNotFound, "Failed to locate bundled NAPS2 engine in installer resources.");
  fs::create_directories(where.folder, ec);
  auto unpacked = unpack_archive(*archive, where.folder);
  if (!unpacked) {
    log(unpacked.error());
    // A damaged archive can leave a truncated engine behind; it must not be
    // taken for a good one by this scan or the next.
    fs::remove(where.executable, ec);
    return err(ErrorKind::kIo, "Failed to extract NAPS2 engine to AppData: " + unpacked.error());
  }
  log("Extraction completed.");

  if (!fs::exists(where.executable, ec)) {
    return err(ErrorKind::kIo, "Failed to extract NAPS2 engine to AppData. Please check permissions.");
  }
  // Unpacked into folders someone else made, it could be swapped before it runs.
  if (!owned_by_this_user(where)) return not_private(where);
  return where.executable;
}

}  // namespace corvane::scanner
