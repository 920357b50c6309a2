// Provisioning of the scanning engine (corvane-scan-engine) in the user's
// data folder from the archive that ships beside the terminal's executable.
//
// Called by the scan worker once per scan while it holds the scan lock, so
// two workers never unpack at the same time.
#pragma once

#include <filesystem>
#include <optional>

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

// The per-user engine location: the application data folder of the
// installation's app identifier ($XDG_DATA_HOME/<app-id>/scan-engine), or,
// when no data folder can be resolved, the user's private temporary folder.
EngineLocation engine_location();

// Searches for the bundled archive starting from the running executable's
// path: its own folder, then up to three folders above it; in each folder
// `resources/<archive>` before `_up_/resources/<archive>`.
std::optional<std::filesystem::path> find_engine_archive(const std::filesystem::path& exe_path);

// Unpacks a ZIP archive into `dest`, refusing entries that would land outside
// it. Failures are not reported: the caller checks for the executable.
void unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& dest);

// Makes sure the engine executable exists, unpacking the bundled archive when
// it does not. Returns the executable's path or the error text for the user.
Result<std::filesystem::path> ensure_scan_engine();
// The same with the running executable's path and the engine location given
// (tests point them at fixture folders).
Result<std::filesystem::path> ensure_scan_engine(const std::filesystem::path& exe_path, const EngineLocation& where);

}  // namespace corvane::scanner
