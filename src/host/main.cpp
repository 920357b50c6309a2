// Process entry: `--scan-worker NAME` runs one scan; anything else opens the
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

#include "common/paths.h"
#include "common/settings.h"
#include "host/app.h"
#include "ocr/ocr.h"
#include "scanner/scanner.h"

namespace {

std::filesystem::path self_exe(const char* argv0) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return p;
  return std::filesystem::absolute(argv0, ec);
}

corvane::InstallationSettings load_settings(const corvane::PathEnvironment& env) {
  return corvane::InstallationSettings::load(corvane::InstallationSettings::standard_files(env),
                                             [](const char* name) { return std::getenv(name); });
}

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
  if (!g_resources_get_info("/app/index.html", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr, nullptr)) {
    ctx->error = "embedded asset index.html is missing";
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 3 && args[1] == "--scan-worker") return run_scan_worker_mode(args[2], argv[0]);

  corvane::host::AppOptions options;
  options.self_exe = self_exe(argv[0]);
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
  pthread_join(thread, nullptr);
  if (!ctx.error.empty()) {
    std::fprintf(stderr, "The generated application context failed during creation: %s\n", ctx.error.c_str());
    return 101;
  }
  corvane::ocr::configure(ctx.settings.ocr_language());
  options.dirs = corvane::resolve_app_dirs(ctx.settings.app_identifier(), ctx.env);
  options.tmpdir = ctx.env.tmpdir;
  return corvane::host::run_window(options, ctx.settings);
}
