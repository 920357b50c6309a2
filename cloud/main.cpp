// corvane-cloud: process entry. Reads the configuration, opens the database,
// serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cloud/backend.h"
#include "cloud/config.h"
#include "cloud/log.h"
#include "cloud/server.h"

int main(int argc, char** argv) {
  using namespace corvane::cloud;
  std::string config_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage().c_str(), stdout);
      return 0;
    }
    if (arg == "--config" && i + 1 < argc) {
      config_file = argv[++i];
    } else if (arg.rfind("--config=", 0) == 0) {
      config_file = arg.substr(9);
    } else {
      std::fprintf(stderr, "corvane-cloud: unknown argument %s\n\n%s", arg.c_str(), usage().c_str());
      return 2;
    }
  }

  auto config = load_config(config_file, [](const char* name) { return std::getenv(name); });
  if (!config) {
    log_line(config.error());
    return 1;
  }

  // Block the stop signals before any thread starts so only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  BackendOptions options;
  options.connections = config->threads;
  options.statement_timeout_ms = config->statement_timeout_ms;
  options.max_answer_bytes = config->max_answer_bytes;
  auto backend = open_backend(config->database, options);
  if (!backend) {
    log_line(backend.error());
    return 1;
  }
  auto server = CloudServer::start(*config, **backend);
  if (!server) {
    log_line(server.error());
    return 1;
  }
  // The first line on standard output tells scripts the bound address.
  std::printf("listening on %s\n", (*server)->url().c_str());
  std::fflush(stdout);
  log_line("serving " + (*backend)->describe() + " on " + (*server)->url());

  int sig = 0;
  sigwait(&stop_signals, &sig);
  log_line("stopping");
  // Running statements end now, so no request holds the stop up.
  (*backend)->shutdown();
  (*server)->stop();
  return 0;
}
