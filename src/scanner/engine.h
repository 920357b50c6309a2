// Provisioning of the scanning engine (corvane-scan-engine) in the user's
// data folder from the archive that ships beside the terminal's executable.
//
// Called by the scan worker once per scan while it holds the scan lock, so
// two workers never unpack at the same time. Owns nothing beyond the engine
// folder it writes; failures are Result texts naming the step that failed.
#pragma once

#include <filesystem>
#include <optional>

#include "common/log.h"
#include "common/result.h"

namespace corvane::scanner {

// Name of the bundled archive inside a `resources` folder.
inline constexpr const char kEngineArchiveName[] = "corvane-scan-engine.zip";
// The executable's place inside the engine folder (the archive's layout).
inline constexpr const char kEngineAppDir[] = "App";
inline constexpr const char kEngineExeName[] = "corvane-scan-engine";

struct EngineLocation {
  std::filesystem::path folder;      // <app data>/scan-engine
  std::filesystem::path executable;  // folder/App/corvane-scan-engine
};

// The per-user engine location: `<data_dir>/scan-engine`, where data_dir is
// the application data folder ($XDG_DATA_HOME/<app-id>), or, when no data
// folder could be resolved (empty), `<temp_dir>/corvane/scan-engine` in the
// user's private temporary folder.
EngineLocation engine_location(const std::filesystem::path& data_dir, const std::filesystem::path& temp_dir);

// Searches for the bundled archive starting from the running executable's
// path: its own folder, then up to three folders above it; in each folder
// `resources/<archive>` before `_up_/resources/<archive>`.
std::optional<std::filesystem::path> find_engine_archive(const std::filesystem::path& exe_path);

// Unpacks a ZIP archive into `dest`, refusing entries that would land outside
// it. An archive that cannot be opened or read to its end is an error (its
// text names the archive and libarchive's reason); entries skipped for their
// names or types are not.
Result<void> unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& dest);

// Makes sure the engine executable exists in `where`, unpacking the archive
// found from `exe_path` (the running executable) when it does not. Progress
// lines go to `log`. Returns the executable's path or the error text for the
// user. An engine that this user does not own, or that sits in a folder others
// may write (from the engine folder's parent down), is not run: "The scan
// engine {path} is not a private file of this user and is not run."
Result<std::filesystem::path> ensure_scan_engine(const std::filesystem::path& exe_path, const EngineLocation& where,
                                                 const ScannerLog& log);

}  // namespace corvane::scanner
