// The window-mode application: GTK window, web view, the app:// asset
// scheme, the script bridge and automation. Everything here runs on the GTK
// main thread unless stated otherwise.
#pragma once

#include <filesystem>
#include <string>

#include "common/paths.h"
#include "common/settings.h"

namespace corvane::host {

struct AppOptions {
  bool automation = false;
  std::filesystem::path self_exe;
  AppDirs dirs;        // resolved once by main from the app identifier
  std::string tmpdir;  // $TMPDIR as main read it
};

// Runs the window until it is closed; returns the process exit status.
int run_window(const AppOptions& options, const InstallationSettings& settings);

}  // namespace corvane::host
