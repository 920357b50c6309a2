// The window-mode application: GTK window, web view, the app:// asset
// scheme, the script bridge and automation. Everything here runs on the GTK
// main thread unless stated otherwise.
#pragma once

#include <filesystem>
#include <string>

#include "common/settings.h"

namespace corvane::host {

struct AppOptions {
  bool automation = false;
  std::filesystem::path self_exe;
};

// Runs the window until it is closed; returns the process exit status.
int run_window(const AppOptions& options, const InstallationSettings& settings);

}  // namespace corvane::host
