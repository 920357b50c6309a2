// Process entry: `--scan-worker NAME` runs one scan; anything else opens the
// window.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "common/settings.h"
#include "host/app.h"
#include "mail/mail.h"
#include "ocr/ocr.h"
#include "scanner/log.h"
#include "scanner/scanner.h"

namespace {

std::filesystem::path self_exe(const char* argv0) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return p;
  return std::filesystem::absolute(argv0, ec);
}

int run_scan_worker_mode(const std::string& name) {
  auto settings = corvane::InstallationSettings::load();
  corvane::ocr::configure(settings.ocr_language());
  auto result = corvane::scanner::run_scan_worker(name);
  if (result) {
    std::fprintf(stdout, "SCAN_SUCCESS:%s\n", result->c_str());
    std::fflush(stdout);
  } else {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    std::fflush(stderr);
  }
  // The parent reads both pipes until they close; the pause lets slow readers
  // drain before the process goes away.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  return result ? 0 : 1;
}

struct Context {
  corvane::InstallationSettings settings;
  std::string error;
};

// The application context: installation settings and a check that the
// embedded start page is present.
void* build_context(void* arg) {
  auto* ctx = static_cast<Context*>(arg);
  ctx->settings = corvane::InstallationSettings::load();
  if (!g_resources_get_info("/app/index.html", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr, nullptr)) {
    ctx->error = "embedded asset index.html is missing";
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 3 && args[1] == "--scan-worker") return run_scan_worker_mode(args[2]);

  corvane::host::AppOptions options;
  options.self_exe = self_exe(argv[0]);
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--automation") options.automation = true;
  }

  // Built on its own thread with a generous stack, as the shell's start-up
  // code recurses deeply on some configurations.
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
  // E-mail delivery writes its progress to the scanner log, like scanning does.
  corvane::mail::set_log_sink(corvane::scanner::log_msg);
  return corvane::host::run_window(options, ctx.settings);
}
