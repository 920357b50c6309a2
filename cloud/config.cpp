#include "cloud/config.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include "common/files.h"
#include "common/text.h"

namespace corvane::cloud {
namespace {

constexpr const char* kKeys[] = {"listen",
                                 "database",
                                 "api_key",
                                 "api_key_file",
                                 "tls_cert",
                                 "tls_key",
                                 "max_body_bytes",
                                 "threads",
                                 "cors_origins",
                                 "statement_timeout_ms",
                                 "max_answer_bytes",
                                 "max_connections",
                                 "max_connections_per_peer",
                                 "idle_timeout_ms",
                                 "keyless_idle_timeout_ms",
                                 "header_timeout_ms",
                                 "request_timeout_ms"};

Result<std::map<std::string, std::string>> read_ini(const std::string& file) {
  auto text = read_whole_file(file);
  if (!text) return err("Cannot read configuration file " + file);
  std::istringstream in(*text);
  std::map<std::string, std::string> out;
  std::string line, section;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      section = trim(std::string_view(t).substr(1, t.size() - 2));
      continue;
    }
    const auto eq = t.find('=');
    if (eq == std::string::npos) return err(file + ":" + std::to_string(number) + ": expected key = value");
    const std::string key = trim(std::string_view(t).substr(0, eq));
    if (!section.empty() && section != "cloud") continue;
    bool known = false;
    for (const char* k : kKeys) known = known || key == k;
    if (!known) return err(file + ":" + std::to_string(number) + ": unknown key " + key);
    out[key] = trim(std::string_view(t).substr(eq + 1));
  }
  return out;
}

Result<long long> parse_number(const std::string& key, const std::string& v, long long min, long long max) {
  char* end = nullptr;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || n < min || n > max) return err("Invalid value for " + key + ": " + v);
  return n;
}

}  // namespace

Result<std::pair<std::string, int>> parse_listen(std::string_view text) {
  std::string host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return err("Invalid listen address: " + std::string(text));
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return err("Invalid listen address: " + std::string(text));
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  auto p = parse_number("listen port", std::string(port), 0, 65535);
  if (!p) return err("Invalid listen address: " + std::string(text));
  return std::make_pair(host, static_cast<int>(*p));
}

bool is_loopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

Result<Config> load_config(const std::string& file, const EnvLookup& env) {
  std::map<std::string, std::string> values;
  if (!file.empty()) {
    auto ini = read_ini(file);
    if (!ini) return ini.take_error();
    values = std::move(*ini);
  }
  for (const char* k : kKeys) {
    const std::string var = "CORVANE_CLOUD_" + to_upper(k);
    if (const char* v = env(var.c_str()); v != nullptr) values[k] = v;
  }

  Config cfg;
  if (auto it = values.find("listen"); it != values.end() && !it->second.empty()) {
    auto l = parse_listen(it->second);
    if (!l) return l.take_error();
    cfg.listen_host = l->first;
    cfg.listen_port = l->second;
  }
  if (auto it = values.find("database"); it != values.end() && !it->second.empty()) cfg.database = it->second;
  if (auto it = values.find("api_key"); it != values.end()) cfg.api_key = it->second;
  if (auto it = values.find("api_key_file"); it != values.end() && !it->second.empty()) {
    auto text = read_whole_file(it->second);
    if (!text) return err("Cannot read the API key file " + it->second);
    std::string key = std::move(*text);
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    cfg.api_key = key;
  }
  if (auto it = values.find("tls_cert"); it != values.end()) cfg.tls_cert = it->second;
  if (auto it = values.find("tls_key"); it != values.end()) cfg.tls_key = it->second;
  if (auto it = values.find("max_body_bytes"); it != values.end() && !it->second.empty()) {
    auto n = parse_number("max_body_bytes", it->second, 1024, 1LL << 32);
    if (!n) return n.take_error();
    cfg.max_body_bytes = static_cast<std::size_t>(*n);
  }
  if (auto it = values.find("threads"); it != values.end() && !it->second.empty()) {
    auto n = parse_number("threads", it->second, 2, 1024);
    if (!n) return n.take_error();
    cfg.threads = static_cast<int>(*n);
  }
  if (auto it = values.find("statement_timeout_ms"); it != values.end() && !it->second.empty()) {
    auto n = parse_number("statement_timeout_ms", it->second, 10, 24LL * 3600 * 1000);
    if (!n) return n.take_error();
    cfg.statement_timeout_ms = static_cast<int>(*n);
  }
  if (auto it = values.find("max_answer_bytes"); it != values.end() && !it->second.empty()) {
    auto n = parse_number("max_answer_bytes", it->second, 1024, 1LL << 40);
    if (!n) return n.take_error();
    cfg.max_answer_bytes = static_cast<std::size_t>(*n);
  }
  if (auto it = values.find("max_connections"); it != values.end() && !it->second.empty()) {
    auto n = parse_number("max_connections", it->second, 16, 1000000);
    if (!n) return n.take_error();
    cfg.max_connections = static_cast<std::size_t>(*n);
  }
  if (auto it = values.find("max_connections_per_peer"); it != values.end() && !it->second.empty()) {
    auto n = parse_number("max_connections_per_peer", it->second, 1, 1000000);
    if (!n) return n.take_error();
    cfg.max_connections_per_peer = static_cast<int>(*n);
  }
  for (auto [key, field] :
       {std::pair{"idle_timeout_ms", &cfg.idle_timeout_ms}, std::pair{"header_timeout_ms", &cfg.header_timeout_ms},
        std::pair{"request_timeout_ms", &cfg.request_timeout_ms},
        std::pair{"keyless_idle_timeout_ms", &cfg.keyless_idle_timeout_ms}}) {
    if (auto it = values.find(key); it != values.end() && !it->second.empty()) {
      auto n = parse_number(key, it->second, 100, 24LL * 3600 * 1000);
      if (!n) return n.take_error();
      *field = static_cast<int>(*n);
    }
  }
  if (auto it = values.find("cors_origins"); it != values.end()) {
    cfg.cors_origins.clear();
    std::stringstream ss(it->second);
    std::string origin;
    while (std::getline(ss, origin, ',')) {
      origin = trim(origin);
      if (!origin.empty()) cfg.cors_origins.push_back(origin);
    }
  }

  if (cfg.api_key.empty()) return err("No API key configured: set CORVANE_CLOUD_API_KEY or api_key");
  if (cfg.tls_cert.empty() != cfg.tls_key.empty()) return err("TLS needs both tls_cert and tls_key");
  if (!cfg.tls() && !is_loopback(cfg.listen_host))
    return err("Refusing plain HTTP on " + cfg.listen_host +
               ": configure tls_cert and tls_key, or listen on a loopback address");
  return cfg;
}

std::string usage() {
  return R"(Usage: corvane-cloud [--config FILE]

The cloud SQL endpoint for Corvane terminals: answers POST requests carrying
JSON {action, sql, params, api_key} on any path.

Options:
  --config FILE   read settings from an INI file (section [cloud]); the
                  environment variables below override it
  --help          show this text

Settings (INI key / environment variable):
  listen          CORVANE_CLOUD_LISTEN          host:port (default 127.0.0.1:8787)
  database        CORVANE_CLOUD_DATABASE        SQLite file (default corvane-cloud.db), or
                                                mariadb://user:password@host:port/db, or
                                                mariadb://user:password@localhost/db?socket=/path
  api_key         CORVANE_CLOUD_API_KEY         shared key of the terminals (required)
  api_key_file    CORVANE_CLOUD_API_KEY_FILE    read the key from this file instead
  tls_cert        CORVANE_CLOUD_TLS_CERT        PEM certificate (chain) for HTTPS
  tls_key         CORVANE_CLOUD_TLS_KEY         PEM private key for HTTPS
  max_body_bytes  CORVANE_CLOUD_MAX_BODY_BYTES  largest request body (default 33554432)
  threads         CORVANE_CLOUD_THREADS         SQL worker threads (default 16)
  cors_origins    CORVANE_CLOUD_CORS_ORIGINS    allowed browser origins (default app://localhost)
  statement_timeout_ms  CORVANE_CLOUD_STATEMENT_TIMEOUT_MS
                                                longest a statement may run (default 10000)
  max_answer_bytes      CORVANE_CLOUD_MAX_ANSWER_BYTES
                                                largest query answer (default 33554432)
  max_connections CORVANE_CLOUD_MAX_CONNECTIONS open connections in all (default 4096)
  max_connections_per_peer  CORVANE_CLOUD_MAX_CONNECTIONS_PER_PEER
                                                open connections from one address (default 256)
  idle_timeout_ms       CORVANE_CLOUD_IDLE_TIMEOUT_MS
                                                wait for a request's first byte (default 30000)
  keyless_idle_timeout_ms  CORVANE_CLOUD_KEYLESS_IDLE_TIMEOUT_MS
                                                the same for a connection that has not yet
                                                shown a valid key (default 5000)
  header_timeout_ms     CORVANE_CLOUD_HEADER_TIMEOUT_MS
                                                first byte to end of headers (default 10000)
  request_timeout_ms    CORVANE_CLOUD_REQUEST_TIMEOUT_MS
                                                first byte to end of body (default 120000)

Plain HTTP is served only on a loopback address; elsewhere TLS is required.
)";
}

}  // namespace corvane::cloud
