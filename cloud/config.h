// corvane-cloud configuration: an INI file (`--config FILE`) read first, then
// CORVANE_CLOUD_* environment variables, which win. Keys (INI section
// [cloud], or no section) and their variables:
//   listen          CORVANE_CLOUD_LISTEN          host:port (127.0.0.1:8787)
//   database        CORVANE_CLOUD_DATABASE        SQLite file or mariadb:// address
//   api_key         CORVANE_CLOUD_API_KEY         the terminals' shared key (required)
//   api_key_file    CORVANE_CLOUD_API_KEY_FILE    file holding the key instead
//   tls_cert        CORVANE_CLOUD_TLS_CERT        PEM certificate chain
//   tls_key         CORVANE_CLOUD_TLS_KEY         PEM private key
//   max_body_bytes  CORVANE_CLOUD_MAX_BODY_BYTES  request size limit (32 MiB)
//   threads         CORVANE_CLOUD_THREADS         SQL worker threads (16)
//   cors_origins    CORVANE_CLOUD_CORS_ORIGINS    comma-separated (app://localhost)
//   statement_timeout_ms  CORVANE_CLOUD_STATEMENT_TIMEOUT_MS  longest statement (10000)
//   max_answer_bytes      CORVANE_CLOUD_MAX_ANSWER_BYTES      largest query answer (32 MiB)
//   max_connections       CORVANE_CLOUD_MAX_CONNECTIONS       open connections in all (4096)
//   max_connections_per_peer  CORVANE_CLOUD_MAX_CONNECTIONS_PER_PEER  from one address (256)
//   idle_timeout_ms       CORVANE_CLOUD_IDLE_TIMEOUT_MS       wait for a request's first byte (30000)
//   keyless_idle_timeout_ms  CORVANE_CLOUD_KEYLESS_IDLE_TIMEOUT_MS  the same before a valid key was shown (5000)
//   header_timeout_ms     CORVANE_CLOUD_HEADER_TIMEOUT_MS     first byte to end of headers (10000)
//   request_timeout_ms    CORVANE_CLOUD_REQUEST_TIMEOUT_MS    first byte to end of body (120000)
//
// Owns nothing; read once by main before the server starts, callable from
// any thread. Failures are Results whose text names the file, line or key at
// fault, printed by main as they are.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace corvane::cloud {

struct Config {
  std::string listen_host = "127.0.0.1";
  int listen_port = 8787;
  std::string database = "corvane-cloud.db";
  std::string api_key;
  std::string tls_cert;
  std::string tls_key;
  std::size_t max_body_bytes = std::size_t{32} << 20;
  int threads = 16;
  std::vector<std::string> cors_origins{"app://localhost"};
  int statement_timeout_ms = 10000;
  std::size_t max_answer_bytes = std::size_t{32} << 20;
  std::size_t max_connections = 4096;
  int max_connections_per_peer = 256;
  int idle_timeout_ms = 30000;
  int keyless_idle_timeout_ms = 5000;
  int header_timeout_ms = 10000;
  int request_timeout_ms = 120000;

  bool tls() const { return !tls_cert.empty(); }
};

// Returns the value of an environment variable or nullptr.
using EnvLookup = std::function<const char*(const char*)>;

// Reads `file` (skipped when empty) and then the environment, and checks the
// result: a key is present, TLS has both halves, plain HTTP only on loopback.
Result<Config> load_config(const std::string& file, const EnvLookup& env);

Result<std::pair<std::string, int>> parse_listen(std::string_view text);
bool is_loopback(const std::string& host);

std::string usage();

}  // namespace corvane::cloud
