/*
 * Opens a URL with the desktop's default handler when no command is given, or else splits the
 * command into argv, appends the URL as one more argument and spawns it without waiting. GLib's
 * error text becomes a kExternal error.
 */
#include "host/opener.h"

#include <gio/gio.h>

#include <vector>

namespace corvane::host {

Result<void> open_url(const std::string& command, const std::string& url) {
  GError* error = nullptr;
  if (command.empty()) {
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  } else {
    // argv form: the URL is one argument and never reaches a shell.
    gchar** argv = nullptr;
    if (g_shell_parse_argv(command.c_str(), nullptr, &argv, &error)) {
      std::vector<gchar*> full;
      for (gchar** a = argv; *a != nullptr; ++a) full.push_back(*a);
      full.push_back(const_cast<gchar*>(url.c_str()));
      // g_spawn_async needs a null-terminated argv.
      full.push_back(nullptr);
      gboolean ok =
          g_spawn_async(nullptr, full.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error);
      // Freed only after the spawn, because full points into these parsed strings.
      g_strfreev(argv);
      if (ok) return {};
    }
  }
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return err(ErrorKind::kExternal, text);
}

std::function<Result<void>(const std::string& url)> url_opener(std::string command) {
  // The lambda owns the moved command, so it outlives the caller's string.
  return [command = std::move(command)](const std::string& url) { return open_url(command, url); };
}

}  // namespace corvane::host
