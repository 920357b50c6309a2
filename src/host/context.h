// The composition root: every module the window serves, wired once from the
// start-up options and the installation's settings.
//
// GTK-free, so a test builds the very wiring the window runs. The window
// (app.cpp) owns the returned HostContext for the life of the process and
// keeps only the window, the app:// scheme and the message pump itself.
//
// Threads: build_host_context is called once, on the thread that later runs
// the window; the HostContext's parts say which threads may use them. It does
// not fail: a part that cannot be set up (no temporary folder, no key folder)
// is made in the form that reports its failure when it is used.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/credentials.h"
#include "common/events.h"
#include "common/paths.h"
#include "common/settings.h"
#include "host/bridge.h"
#include "host/commands.h"

namespace corvane::host {

// What main reads from the command line and the environment before the
// window opens; nothing below reads either again.
struct AppOptions {
  bool automation = false;
  std::filesystem::path self_exe;
  AppDirs dirs;                         // resolved once by main from the app identifier
  std::string tmpdir;                   // $TMPDIR as main read it
  std::string session_bus_address;      // $DBUS_SESSION_BUS_ADDRESS as main read it
  bool omp_thread_limit_given = false;  // OMP_THREAD_LIMIT was set
};

// Members are destroyed in reverse order: the bridge, which refers to the
// table, goes before it.
struct HostContext {
  std::shared_ptr<CredentialHasher> credentials;
  std::unique_ptr<CommandTable> commands;
  std::unique_ptr<Bridge> bridge;  // serves `commands`; answers only messages carrying `page_token`
  std::string csp;                 // the Content-Security-Policy of every asset
  std::string page_token;          // 128 random bits as hexadecimal, for the top document alone
};

// `events` and `open_uri` are the window's: the first may be called from any
// thread, the second on the GUI thread only (CommandContext::open_uri).
HostContext build_host_context(const AppOptions& options, const InstallationSettings& settings, EventSink events,
                               std::function<void(const std::string& uri)> open_uri);

// The initial super-administrator's PIN and badge in their stored forms (a
// salted hash, a keyed hash) and the services the page talks to.
nlohmann::json page_config(const InstallationSettings& settings, CredentialHasher& credentials);

}  // namespace corvane::host
