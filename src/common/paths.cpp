#include "common/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace corvane {
namespace fs = std::filesystem;

namespace {
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// A relative XDG value is ignored, as the base directory rules require.
fs::path xdg_base(const std::string& value, const std::string& home, const char* fallback_under_home) {
  if (!value.empty() && value[0] == '/') return fs::path(value);
  if (home.empty()) return {};
  return fs::path(home) / fallback_under_home;
}
}  // namespace

PathEnvironment PathEnvironment::from_process() {
  return PathEnvironment{env_text("HOME"), env_text("XDG_DATA_HOME"), env_text("XDG_CONFIG_HOME"),
                         env_text("XDG_STATE_HOME"), env_text("TMPDIR")};
}

AppDirs resolve_app_dirs(const std::string& app_identifier, const PathEnvironment& env) {
  AppDirs d;
  auto data = xdg_base(env.xdg_data_home, env.home, ".local/share");
  auto config = xdg_base(env.xdg_config_home, env.home, ".config");
  auto state = xdg_base(env.xdg_state_home, env.home, ".local/state");
  if (!data.empty()) d.data = data / app_identifier;
  if (!config.empty()) d.config = config / app_identifier;
  if (!state.empty()) d.local_data = state / app_identifier;
  return d;
}

void create_app_dirs(const AppDirs& dirs) {
  for (const auto& p : {dirs.data, dirs.config, dirs.local_data}) {
    if (p.empty()) continue;
    std::error_code ec;
    fs::create_directories(p, ec);
  }
}

std::string os_error_text(int errnum) {
  // The wording users see matches what the rest of the system prints, plus
  // the errno number so support can tell ENOENT from EACCES at a glance.
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

Result<fs::path> user_temp_dir(const std::string& tmpdir) {
  if (!tmpdir.empty()) {
    // A folder that is missing or cannot be written is said so here, in the
    // system's words; later steps would only see a file they cannot create
    // and could not tell that from a file that already exists.
    struct stat st {};
    int e = 0;
    if (stat(tmpdir.c_str(), &st) != 0)
      e = errno;
    else if (!S_ISDIR(st.st_mode))
      e = ENOTDIR;
    else if (access(tmpdir.c_str(), W_OK | X_OK) != 0)
      e = errno;
    if (e != 0) return err(ErrorKind::kIo, "Cannot use the temporary folder " + tmpdir + ": " + os_error_text(e));
    return fs::path(tmpdir);
  }
  fs::path dir = fs::path("/tmp") / ("corvane-" + std::to_string(getuid()));
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(os_error_text(errno));
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return err(os_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    return err("Temporary folder " + dir.string() + " is not a private folder of this user");
  }
  if ((st.st_mode & 077) != 0) chmod(dir.c_str(), 0700);
  return dir;
}

Result<fs::path> temp_working_dir(const fs::path& user_temp) {
  fs::path dir = user_temp / "larchet_wms_ocr";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return err(os_error_text(ec.value()));
  }
  return dir;
}

}  // namespace corvane
