// Process entry: `--scan-worker NAME` runs one scan; `--version`, `--help`
// and `--init-installation` answer on the console; anything else opens the
// window. The environment and the installation file are read here, once;
// everything below receives what it needs.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "common/installation_init.h"
#include "common/paths.h"
#include "common/settings.h"
#include "common/version.h"
#include "host/app.h"
#include "ocr/ocr.h"
#include "scanner/scanner.h"

namespace {

// The /proc/self/exe link gives the running file even when the program was started through PATH.
// Where it cannot be read, argv[0] is made absolute against the current folder; if that also
// fails, the result is an empty path.
std::filesystem::path self_exe(const char* argv0) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return p;
  return std::filesystem::absolute(argv0, ec);
}

// The loader gets the standard files and reads environment variables through the callback, so the
// CORVANE_* layer comes from the real process environment.
corvane::InstallationSettings load_settings(const corvane::PathEnvironment& env) {
  return corvane::InstallationSettings::load(corvane::InstallationSettings::standard_files(env),
                                             [](const char* name) { return std::getenv(name); });
}

// A scan worker is a process of its own and receives nothing from the window. So it reads the
// environment and the installation settings again, and configures OCR before the scan runs.
int run_scan_worker_mode(const std::string& name, const char* argv0) {
  auto env = corvane::PathEnvironment::from_process();
  auto settings = load_settings(env);
  corvane::ocr::configure(settings.ocr_language());
  corvane::scanner::ScanOptions options;
  options.tmpdir = env.tmpdir;
  options.data_dir = corvane::resolve_app_dirs(settings.app_identifier(), env).data;
  options.self_exe = self_exe(argv0);
  return corvane::scanner::scan_worker_main(name, options);
}

void print_help() {
  std::printf(
      "Usage: corvane [--automation]\n"
      "       corvane --init-installation [FILE]\n"
      "       corvane --version | --help\n"
      "\n"
      "Corvane warehouse terminal %s. Without options it opens the terminal window.\n"
      "\n"
      "  --init-installation [FILE]  write a random initial super-administrator PIN and\n"
      "                              badge into the installation file (default: this\n"
      "                              user's ~/.config/corvane/installation.ini), mode\n"
      "                              0600, and print them once; refused when the file\n"
      "                              already has a PIN\n"
      "  --automation                allow WebDriver to drive the window (tests only)\n"
      "  --version                   print the version and exit\n"
      "  --help                      print this text and exit\n"
      "\n"
      "Installation settings are read from /etc/corvane/installation.ini, then\n"
      "~/.config/corvane/installation.ini, then CORVANE_* environment variables.\n",
      corvane::kVersion);
}

int init_installation(const std::vector<std::string>& args) {
  std::filesystem::path file;
  // A FILE named on the command line wins. Otherwise the last standard file is used, which the
  // help text gives as the user's own installation.ini.
  if (args.size() >= 3) {
    file = args[2];
  } else {
    auto files = corvane::InstallationSettings::standard_files(corvane::PathEnvironment::from_process());
    // Fewer than two standard files is taken to mean there is no home folder, so the user has to
    // name the file.
    if (files.size() < 2) {
      std::fprintf(stderr,
                   "corvane: no home folder to keep the installation file in; name the file: "
                   "corvane --init-installation FILE\n");
      return 1;
    }
    file = files.back();
  }
  auto who = corvane::random_superadmin();
  if (!who) {
    std::fprintf(stderr, "corvane: %s\n", who.error().c_str());
    return 1;
  }
  auto written = corvane::write_initial_superadmin(file, *who);
  if (!written) {
    std::fprintf(stderr, "corvane: %s\n", written.error().c_str());
    return 1;
  }
  std::printf("Wrote %s (mode 0600)\n", file.c_str());
  // Printed only after the write has succeeded, so a refused or failed write shows no PIN or
  // badge.
  std::printf("  Super-administrator: user 'superadmin', PIN %s, badge %s\n", who->pin.c_str(), who->badge.c_str());
  std::printf("  They are shown only this once. The terminal adds the account at its next start.\n");
  return 0;
}

// Filled by build_context on its own thread; an empty `error` means the context can be used.
struct Context {
  corvane::PathEnvironment env;
  corvane::InstallationSettings settings;
  std::string error;
};

// The application context: the environment, the installation settings and a
// check that the embedded start page is present.
void* build_context(void* arg) {
  auto* ctx = static_cast<Context*>(arg);
  ctx->env = corvane::PathEnvironment::from_process();
  ctx->settings = load_settings(ctx->env);
  // The start page is looked up in the compiled-in GResource bundle. Without it start-up stops,
  // before any window is made.
  if (!g_resources_get_info("/app/index.html", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr, nullptr)) {
    ctx->error = "embedded asset index.html is missing";
  }
  return nullptr;
}

}  // namespace

// Only args[1] selects a console mode, so `corvane --automation --version` opens the window. A
// bare `--scan-worker` with no NAME also falls through to the window.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 3 && args[1] == "--scan-worker") return run_scan_worker_mode(args[2], argv[0]);
  if (args.size() >= 2 && args[1] == "--version") {
    std::printf("corvane %s\n", corvane::kVersion);
    return 0;
  }
  if (args.size() >= 2 && args[1] == "--help") {
    print_help();
    return 0;
  }
  if (args.size() >= 2 && args[1] == "--init-installation") return init_installation(args);

  corvane::host::AppOptions options;
  options.self_exe = self_exe(argv[0]);
  // --automation may appear anywhere after the program name; any other argument is ignored.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--automation") options.automation = true;
  }

  // Fixed behaviour kept as it is: the context is built on a thread of its
  // own with an 8 MiB stack, and a failure to create that thread ends the
  // process with this message.
  Context ctx;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  if (pthread_create(&thread, &attr, build_context, &ctx) != 0) {
    std::fprintf(stderr, "fatal runtime error: unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_attr_destroy(&attr);
  // Joining before ctx is read makes the thread's writes visible here. It also keeps ctx, which
  // lives on main's stack, alive for the whole life of the thread.
  pthread_join(thread, nullptr);
  if (!ctx.error.empty()) {
    std::fprintf(stderr, "The generated application context failed during creation: %s\n", ctx.error.c_str());
    // Exit status 101 marks a failed context, set apart from 1, which the console modes use for
    // their own errors.
    return 101;
  }
  corvane::ocr::configure(ctx.settings.ocr_language());
  options.dirs = corvane::resolve_app_dirs(ctx.settings.app_identifier(), ctx.env);
  options.tmpdir = ctx.env.tmpdir;
  // The session bus address is read once, here; if the variable is unset it becomes "".
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  options.session_bus_address = bus != nullptr ? bus : "";
  // Only whether OMP_THREAD_LIMIT is set is recorded. Its value stays in the environment, where
  // scan workers inherit it.
  options.omp_thread_limit_given = std::getenv("OMP_THREAD_LIMIT") != nullptr;
  return corvane::host::run_window(options, ctx.settings);
}
