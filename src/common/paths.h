// Per-user folders and the user's private temporary folder.
//
// Nothing here reads the environment except PathEnvironment::from_process(),
// which the host calls once at start-up; every other function takes what it
// needs as arguments, so tests point them at fixture folders without setenv.
//
// Owns nothing; every function may be called from any thread. Failures are
// the Results each names below; create_app_dirs ignores its own on purpose.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace corvane {

// The environment variables the folder rules depend on, captured once.
struct PathEnvironment {
  std::string home;
  std::string xdg_data_home;
  std::string xdg_config_home;
  std::string xdg_state_home;
  std::string tmpdir;

  static PathEnvironment from_process();
};

struct AppDirs {
  std::filesystem::path data;        // $XDG_DATA_HOME/<app-id>: Xero token files, scan engine
  std::filesystem::path config;      // $XDG_CONFIG_HOME/<app-id>: warehouse.db
  std::filesystem::path local_data;  // $XDG_STATE_HOME/<app-id>
};

// Resolves the three folders for an application identifier. An empty path
// means the folder could not be resolved (no HOME and no XDG variable).
AppDirs resolve_app_dirs(const std::string& app_identifier, const PathEnvironment& env);

// Creates each resolvable folder with its parents; failures are ignored on
// purpose: start-up must go on without them.
void create_app_dirs(const AppDirs& dirs);

// The user's temporary folder: `tmpdir` ($TMPDIR) when not empty, else
// /tmp/corvane-<uid>, created with mode 0700 and refused when it belongs to
// another user (/tmp is shared on Linux, so a planted folder must not be
// trusted). A given `tmpdir` must be an existing folder this process may
// write; otherwise the error is "Cannot use the temporary folder {tmpdir}:
// {system text}" (kIo).
Result<std::filesystem::path> user_temp_dir(const std::string& tmpdir);

// `larchet_wms_ocr` inside `user_temp`, created when missing.
Result<std::filesystem::path> temp_working_dir(const std::filesystem::path& user_temp);

// strerror text for errno values, used where the OS's own description is the
// user-facing error.
std::string os_error_text(int errnum);

}  // namespace corvane
