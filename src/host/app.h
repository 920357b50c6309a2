// The window-mode application: GTK window, web view, the app:// asset
// scheme, the script bridge and automation. Everything here runs on the GTK
// main thread unless stated otherwise.
//
// Owns the window, the web view and the HostContext (context.h) for the life
// of the process: run_window ends the process when the window closes. A
// failure to set up the window is GTK's, reported on standard error.
#pragma once

#include <filesystem>
#include <string>

#include "common/settings.h"
#include "host/context.h"

namespace corvane::host {

// Runs the window until it is closed; returns the process exit status.
int run_window(const AppOptions& options, const InstallationSettings& settings);

}  // namespace corvane::host
