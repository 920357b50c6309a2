// corvane-cloud: process entry. Reads the configuration, opens the database,
// serves until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "cloud/backend.h"
#include "cloud/config.h"
#include "cloud/log.h"
#include "cloud/server.h"
#include "common/version.h"

namespace {

constexpr char kMoreOptions[] = R"(
Also:
  --check-config  read and check the settings (key present, TLS pair and its
                  files readable, plain HTTP only on loopback), print a summary
                  and exit: 0 when they would start, 1 when not; opens no port
                  and no database
  --version       print the version and exit
)";

// The settings as a start would use them, without a port or a database: the
// address of a MariaDB database is not printed since it may carry a password.
int check_config(const corvane::cloud::Config& config) {
  for (const auto& file : {config.tls_cert, config.tls_key}) {
    if (file.empty()) continue;
    if (!std::ifstream(file)) {
      std::fprintf(stderr, "corvane-cloud: cannot read %s\n", file.c_str());
      return 1;
    }
  }
  const bool mariadb = config.database.rfind("mariadb://", 0) == 0;
  std::printf("configuration OK\n  listen   %s://%s:%d\n  database %s\n", config.tls() ? "https" : "http",
              config.listen_host.c_str(), config.listen_port,
              mariadb ? "MariaDB (address not shown)" : ("SQLite " + config.database).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane::cloud;
  std::string config_file;
  bool only_check = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage().c_str(), stdout);
      std::fputs(kMoreOptions, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("corvane-cloud %s\n", corvane::kVersion);
      return 0;
    }
    if (arg == "--check-config") {
      only_check = true;
      continue;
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
  if (only_check) return check_config(*config);

  // Block the stop signals before any thread starts so only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Every open connection is a descriptor; the usual soft limit (1024) would
  // cap the endpoint far below what its memory allows.
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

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
  if (!(*server)->stop()) {
    // A statement inside one long database operation still runs. Committed
    // writes are already in the database's log, so ending now loses none.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}
