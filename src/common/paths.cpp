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
fs::path xdg_base(const char* var, const char* fallback_under_home) {
  const char* v = std::getenv(var);
  if (v != nullptr && v[0] == '/') return fs::path(v);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return {};
  return fs::path(home) / fallback_under_home;
}
}  // namespace

AppDirs resolve_app_dirs(const std::string& app_identifier) {
  AppDirs d;
  auto data = xdg_base("XDG_DATA_HOME", ".local/share");
  auto config = xdg_base("XDG_CONFIG_HOME", ".config");
  auto state = xdg_base("XDG_STATE_HOME", ".local/state");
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

Result<fs::path> user_temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && t[0] != '\0') return fs::path(t);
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

Result<fs::path> temp_working_dir() {
  auto base = user_temp_dir();
  if (!base) return base.take_error();
  fs::path dir = *base / "larchet_wms_ocr";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return err(os_error_text(ec.value()));
  }
  return dir;
}

}  // namespace corvane
