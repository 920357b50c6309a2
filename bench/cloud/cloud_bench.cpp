// corvane-cloud benchmark: execute requests per second through the endpoint
// at 1 and 16 keep-alive clients, against the same single-row inserts done
// directly on SQLite in this process with the same durability settings (WAL,
// synchronous=NORMAL). Prints rates, latency percentiles, the ratio and RSS;
// then a normal client's latency and failures with and without slow clients
// (headers trickled a byte a second) and idle connections held open; then a
// keyed terminal's ping latency beside a keyless connection flood from many
// addresses (played by a child process, whose descriptors do not count
// against this one's). The ping rate is set beside nginx answering a fixed
// 200 on loopback (bench/cloud/setup.sh installs it), driven by the same
// client in the same run.
//
//   cloud_bench [--requests N] [--pings N] [--direct N] [--clients A,B,...] [--dir DIR]
//               [--slow N] [--idle N] [--normal N] [--attack-seconds S]
//               [--flood-addresses N] [--flood-per-address N] [--flood-rate N]
//               [--flood-seconds S] [--only-flood 1] [--only-http 1]
//               [--nginx PATH]
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/backend.h"
#include "cloud/config.h"
#include "cloud/handler.h"
#include "cloud/server.h"
#include "keyless_flood.h"
#include "test_ports.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using corvane::cloud::Backend;
using corvane::cloud::CloudServer;
using corvane::cloud::Config;

namespace {

const char* kKey = "bench-key-0123456789";
const char* kCreate =
    "CREATE TABLE IF NOT EXISTS AuditLogs (id VARCHAR(255) PRIMARY KEY, company_id VARCHAR(255), user_id "
    "VARCHAR(255), action VARCHAR(100), entity_type VARCHAR(100), entity_id VARCHAR(255), details TEXT, timestamp "
    "DATETIME DEFAULT CURRENT_TIMESTAMP)";
const char* kInsert =
    "INSERT INTO AuditLogs (id, company_id, user_id, action, entity_type, entity_id, details) VALUES (?, ?, ?, ?, ?, "
    "?, ?)";

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

double direct_sqlite(const std::string& path, int n) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr);
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    const std::string id = "log-direct-" + std::to_string(i);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, "comp-1", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, "u-super", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, "CREATE", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 5, "MasterOrder", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 6, "PO-1765767600123", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 7, "Generated Master PO. Staging Bin: BIN-A1", -1, SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) {
      std::fprintf(stderr, "direct insert failed: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
    sqlite3_reset(st);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n / secs;
}

struct Run {
  double rate = 0;
  double mean_ms = 0, p50_ms = 0, p90_ms = 0, p99_ms = 0, max_ms = 0;
  long failures = 0;
  std::size_t count = 0;
};

// Each client sends total/clients requests, and keeps going until `until`
// when that is later.
Run endpoint_run(int port, int clients, int total, int round, bool ping = false,
                 Clock::time_point until = Clock::time_point{}) {
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
  std::atomic<long> failures{0};
  const int each = total / clients;
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client http("127.0.0.1", port);
      http.set_keep_alive(true);
      http.set_tcp_nodelay(true);
      const httplib::Headers headers = {{"X-API-KEY", kKey}};
      auto& l = lat[static_cast<std::size_t>(c)];
      l.reserve(static_cast<std::size_t>(each));
      for (int i = 0; i < each || Clock::now() < until; ++i) {
        const std::string id = "log-" + std::to_string(round) + "-" + std::to_string(c) + "-" + std::to_string(i);
        const std::string body =
            ping
                ? std::string(R"({"action":"ping","api_key":")") + kKey + "\"}"
                : std::string(R"({"action":"execute","sql":")") + kInsert + R"(","params":[")" + id +
                      R"(","comp-1","u-super","CREATE","MasterOrder","PO-1765767600123","Generated Master PO. Staging Bin: BIN-A1"],"api_key":")" +
                      kKey + "\"}";
        const auto s = Clock::now();
        auto r = http.Post("/api.php", headers, body, "application/json");
        l.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
        if (!r || r->status != 200 || r->body.find("\"success\"") == std::string::npos) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Run r;
  r.rate = static_cast<double>(all.size()) / secs;
  r.count = all.size();
  double sum = 0;
  for (double v : all) sum += v;
  r.mean_ms = sum / static_cast<double>(all.size());
  r.p50_ms = all[all.size() / 2];
  r.p90_ms = all[all.size() * 9 / 10];
  r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  r.max_ms = all.back();
  r.failures = failures;
  return r;
}

// nginx from a private prefix and configuration, answering every request on
// loopback with the fixed body of a ping's answer, as the packaged defaults
// run it (a worker process per core); started here and stopped with the bench.
class Nginx {
 public:
  Nginx(const std::string& binary, const fs::path& dir) {
    if (binary.empty() || !fs::exists(binary)) return;
    fs::create_directories(dir / "logs");
    port_ = free_loopback_port();
    const std::string d = dir.string();
    std::ofstream conf(dir / "nginx.conf");
    conf << "worker_processes auto;\npid " << d << "/nginx.pid;\nerror_log " << d << "/logs/error.log;\n"
         << "events { worker_connections 4096; }\n"
         << "http {\n  access_log off;\n  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d
         << "/proxy;\n  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n  scgi_temp_path "
         << d << "/scgi;\n  keepalive_requests 100000000;\n  keepalive_timeout 60s;\n"
         << "  server {\n    listen 127.0.0.1:" << port_
         << ";\n    location / {\n      default_type application/json;\n"
         << "      return 200 '{\"status\":\"success\"}';\n    }\n  }\n}\n";
    conf.close();
    const std::string conf_path = (dir / "nginx.conf").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execl(binary.c_str(), binary.c_str(), "-p", d.c_str(), "-c", conf_path.c_str(), "-g", "daemon off;",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once it answers.
    for (int i = 0; i < 200; ++i) {
      httplib::Client c("127.0.0.1", port_);
      if (auto r = c.Get("/"); r && r->status == 200) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~Nginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
};

std::string find_nginx() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
    if (fs::exists(p)) return p;
  return "";
}

// Slow clients (a header byte a second each, never finishing) and idle
// connections, kept at their numbers from one thread: a socket the endpoint
// ends (its header deadline, its idle deadline) is opened again at once.
class Attack {
 public:
  Attack(int port, int slow, int idle) : port_(port) {
    for (int i = 0; i < slow + idle; ++i) socks_.push_back({connect_loopback(port), i < slow, 0});
    thread_ = std::thread([this] { run(); });
  }
  ~Attack() {
    stop_ = true;
    thread_.join();
    for (auto& s : socks_)
      if (s.fd >= 0) ::close(s.fd);
  }
  long reopened() const { return reopened_; }
  int open() const {
    int n = 0;
    for (const auto& s : socks_) n += s.fd >= 0;
    return n;
  }

 private:
  struct Sock {
    int fd;
    bool slow;
    std::size_t sent;
  };
  void run() {
    static const std::string header = "POST /api.php HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(8000, 'a');
    std::size_t tick = 0;
    std::vector<pollfd> fds(socks_.size());
    while (!stop_) {
      // A tenth of the slow sockets each tick of 100 ms: a byte a second each.
      for (std::size_t i = tick % 10; i < socks_.size(); i += 10) {
        auto& s = socks_[i];
        if (!s.slow || s.fd < 0) continue;
        (void)::send(s.fd, header.data() + (s.sent++ % header.size()), 1, MSG_NOSIGNAL);
      }
      for (std::size_t i = 0; i < socks_.size(); ++i) fds[i] = {socks_[i].fd, POLLIN, 0};
      ::poll(fds.data(), fds.size(), 0);
      for (std::size_t i = 0; i < socks_.size(); ++i) {
        if (socks_[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        if (socks_[i].fd >= 0) ::close(socks_[i].fd);
        socks_[i].fd = connect_loopback(port_);
        socks_[i].sent = 0;
        ++reopened_;
      }
      ++tick;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  int port_;
  std::vector<Sock> socks_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
  std::thread thread_;
};

// The flood's side: a child forked before any thread starts. It reads the
// port from `in`, floods until `in` closes, then writes its counts to `out`.
[[noreturn]] void flood_child(int in, int out, int addresses, int per_address, int rate) {
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  int port = 0;
  if (::read(in, &port, sizeof port) != sizeof port) std::_Exit(0);
  long counts[3] = {0, 0, 0};
  {
    KeylessFlood flood(port, addresses, per_address, rate);
    char ignored;
    while (::read(in, &ignored, 1) > 0) {}
    counts[0] = flood.opened();
    counts[1] = flood.closed_by_endpoint();
    counts[2] = flood.failed();
  }
  (void)::write(out, counts, sizeof counts);
  std::_Exit(0);
}

// A keyed terminal's pings, each on a fresh connection or on one kept
// alive, `per_second` of each, for `seconds`.
struct PingFigures {
  std::vector<double> fresh, kept;
  long failures = 0;
};
PingFigures terminal_pings(int port, int seconds, int per_second) {
  PingFigures f;
  httplib::Client kept("127.0.0.1", port);
  kept.set_keep_alive(true);
  kept.set_tcp_nodelay(true);
  kept.set_read_timeout(5);
  const std::string body = std::string(R"({"action":"ping","api_key":")") + kKey + "\"}";
  const httplib::Headers headers = {{"X-API-KEY", kKey}};
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  auto next = Clock::now();
  while (Clock::now() < end) {
    for (int fresh = 0; fresh < 2; ++fresh) {
      const auto s = Clock::now();
      bool ok = false;
      if (fresh) {
        httplib::Client c("127.0.0.1", port);
        c.set_tcp_nodelay(true);
        c.set_connection_timeout(5);
        c.set_read_timeout(5);
        auto r = c.Post("/api.php", headers, body, "application/json");
        ok = r && r->status == 200;
      } else {
        auto r = kept.Post("/api.php", headers, body, "application/json");
        ok = r && r->status == 200;
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
      (fresh ? f.fresh : f.kept).push_back(ms);
      if (!ok) ++f.failures;
    }
    next += std::chrono::milliseconds(1000 / std::max(1, per_second));
    std::this_thread::sleep_until(next);
  }
  return f;
}

void print_pings(const char* label, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  std::printf("  %-32s %5zu pings  p50 %.2f ms  p99 %.2f ms  max %.1f ms\n", label, v.size(), v[v.size() / 2],
              v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back());
}

}  // namespace

int main(int argc, char** argv) {
  int flood_addresses = 64, flood_per_address = 250, flood_rate = 100, flood_seconds = 20;
  bool only_flood = false;
  bool only_http = false;
  std::string nginx_binary = find_nginx();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--flood-addresses") flood_addresses = std::atoi(argv[i + 1]);
    if (a == "--flood-per-address") flood_per_address = std::atoi(argv[i + 1]);
    if (a == "--flood-rate") flood_rate = std::atoi(argv[i + 1]);
    if (a == "--flood-seconds") flood_seconds = std::atoi(argv[i + 1]);
    if (a == "--only-flood") only_flood = std::atoi(argv[i + 1]) != 0;
    if (a == "--only-http") only_http = std::atoi(argv[i + 1]) != 0;
    if (a == "--nginx") nginx_binary = argv[i + 1];
  }
  // Forked now, while this process has no thread but its own.
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return 1;
  const pid_t flooder = ::fork();
  if (flooder == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    flood_child(to_child[0], from_child[1], flood_addresses, flood_per_address, flood_rate);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);

  int requests = 100000, pings = -1, direct = 100000, slow = 500, idle = 500, normal = 3000, attack_seconds = 15;
  std::vector<int> client_counts = {1, 16};
  std::string base = fs::temp_directory_path().string();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--requests")
      requests = std::atoi(argv[i + 1]);
    else if (a == "--pings")
      pings = std::atoi(argv[i + 1]);
    else if (a == "--direct")
      direct = std::atoi(argv[i + 1]);
    else if (a == "--dir")
      base = argv[i + 1];
    else if (a == "--slow")
      slow = std::atoi(argv[i + 1]);
    else if (a == "--idle")
      idle = std::atoi(argv[i + 1]);
    else if (a == "--normal")
      normal = std::atoi(argv[i + 1]);
    else if (a == "--attack-seconds")
      attack_seconds = std::atoi(argv[i + 1]);
    else if (a.rfind("--flood-", 0) == 0 || a == "--only-flood" || a == "--only-http" || a == "--nginx")
      continue;
    else if (a == "--clients") {
      client_counts.clear();
      std::stringstream ss(argv[i + 1]);
      std::string n;
      while (std::getline(ss, n, ',')) client_counts.push_back(std::atoi(n.c_str()));
    } else {
      std::fprintf(stderr,
                   "usage: cloud_bench [--requests N] [--pings N] [--direct N] [--clients 1,16] [--dir DIR] [--slow N] "
                   "[--idle N] "
                   "[--normal N] [--attack-seconds S] [--flood-addresses N] [--flood-per-address N] "
                   "[--flood-rate N] [--flood-seconds S] [--only-flood 1] [--only-http 1] [--nginx PATH]\n");
      return 2;
    }
  }
  // Both ends of every slow and idle connection live in this process.
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (pings < 0) pings = requests / 2;
  std::string tmpl = (fs::path(base) / "corvane-cloud-bench-XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());

  // A keyed terminal beside a keyless flood, on an endpoint with the
  // default caps (4096 connections, 256 from one address).
  auto flood_phase = [&] {
    Config fc;
    fc.api_key = kKey;
    fc.listen_port = 0;
    auto fb = corvane::cloud::open_backend((dir / "flood.db").string(), {});
    if (!fb) return;
    auto fs_ = CloudServer::start(fc, **fb);
    if (!fs_) return;
    const int fport = (*fs_)->port();
    const PingFigures calm = terminal_pings(fport, 2, 20);
    std::printf(
        "keyed terminal beside a keyless flood (%d addresses x %d silent sockets, then %d new a second, %d s)\n",
        flood_addresses, flood_per_address, flood_rate, flood_seconds);
    print_pings("alone, fresh connection:", calm.fresh);
    print_pings("alone, kept-alive connection:", calm.kept);
    (void)::write(to_child[1], &fport, sizeof fport);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the first burst lands
    const PingFigures flooded = terminal_pings(fport, flood_seconds, 20);
    ::close(to_child[1]);
    long counts[3] = {0, 0, 0};
    (void)::read(from_child[0], counts, sizeof counts);
    ::waitpid(flooder, nullptr, 0);
    print_pings("flooded, fresh connection:", flooded.fresh);
    print_pings("flooded, kept-alive connection:", flooded.kept);
    std::printf("  failures %ld; flood sockets opened %ld, closed by the endpoint %ld, connects refused %ld\n",
                flooded.failures + calm.failures, counts[0], counts[1], counts[2]);
    std::fflush(stdout);
    fs_->reset();
  };
  if (only_flood) {
    flood_phase();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
  }

  std::printf("corvane-cloud benchmark (%u hardware threads; WAL, synchronous=NORMAL)\n",
              std::thread::hardware_concurrency());
  // The direct rate is taken before and after the endpoint runs and averaged,
  // so a busy machine skews both sides alike.
  const double direct_before = direct_sqlite((dir / "direct-1.db").string(), direct);
  std::printf("direct SQLite single-row autocommit inserts (before): %.0f/s (%d rows)\n", direct_before, direct);
  std::fflush(stdout);

  // The endpoint's own work per request (JSON, key check, dialect, binding,
  // SQLite commit) without HTTP, on one thread.
  {
    auto b = corvane::cloud::open_backend((dir / "handler.db").string(), {});
    if (!b) {
      std::fprintf(stderr, "%s\n", b.error().c_str());
      return 1;
    }
    corvane::cloud::RequestHandler handler(kKey, **b);
    handler.handle(
        kKey, std::string(R"({"action":"execute","sql":")") + kCreate + R"(","params":{},"api_key":")" + kKey + "\"}",
        "bench");
    const int n = std::max(1000, direct / 2);
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      const std::string body =
          std::string(R"({"action":"execute","sql":")") + kInsert + R"(","params":["log-h-)" + std::to_string(i) +
          R"(","comp-1","u-super","CREATE","MasterOrder","PO-1765767600123","Generated Master PO. Staging Bin: BIN-A1"],"api_key":")" +
          kKey + "\"}";
      if (handler.handle(kKey, body, "bench").http_status != 200) {
        std::fprintf(stderr, "handler insert failed\n");
        return 1;
      }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("request handler without HTTP, 1 thread: %.0f/s (%.1f us per request)\n", n / secs, secs / n * 1e6);
  }

  Config cfg;
  cfg.api_key = kKey;
  cfg.listen_port = 0;
  // Every client here, slow ones included, comes from 127.0.0.1.
  cfg.max_connections_per_peer = 100000;
  auto backend = corvane::cloud::open_backend((dir / "cloud.db").string(), {});
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().c_str());
    return 1;
  }
  auto server = CloudServer::start(cfg, **backend);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  const int port = (*server)->port();
  {
    httplib::Client c("127.0.0.1", port);
    c.Post("/", {{"X-API-KEY", kKey}},
           std::string(R"({"action":"execute","sql":")") + kCreate + R"(","params":{},"api_key":")" + kKey + "\"}",
           "application/json");
  }
  endpoint_run(port, 4, 4000, 0);  // warm-up: threads, connections, statement caches
  const long rss_before = rss_kib();
  std::printf("RSS after warm-up: %ld KiB\n", rss_before);
  int round = 1;
  std::vector<std::pair<int, Run>> runs;
  for (int clients : client_counts) {
    runs.emplace_back(clients, endpoint_run(port, clients, requests, round++));
    std::printf("RSS after %d requests at %d clients: %ld KiB\n", requests, clients, rss_kib());
    std::fflush(stdout);
  }
  const long rss_after = rss_kib();
  const double direct_after = direct_sqlite((dir / "direct-2.db").string(), direct);
  std::printf("direct SQLite single-row autocommit inserts (after):  %.0f/s (%d rows)\n", direct_after, direct);
  const double direct_rate = (direct_before + direct_after) / 2;
  // The HTTP floor: the same requests without a database (ping), beside
  // nginx's fixed answer under the same client, taken in turns twice so a
  // change in the machine's load falls on both.
  {
    Nginx nginx(nginx_binary, dir / "nginx");
    if (!nginx.ready())
      std::printf("nginx not found or not answering (bench/cloud/setup.sh installs it): ping not compared\n");
    for (int clients : client_counts) {
      double ours = 0, theirs = 0;
      for (int turn = 0; turn < 2; ++turn) {
        const Run r = endpoint_run(port, clients, pings, round++, true);
        ours += r.rate;
        std::printf(
            "HTTP floor (ping),      %2d keep-alive clients: %7.0f req/s  p50 %.3f ms  p99 %.3f ms  failures %ld\n",
            clients, r.rate, r.p50_ms, r.p99_ms, r.failures);
        if (!nginx.ready()) continue;
        const Run n = endpoint_run(nginx.port(), clients, pings, round++, true);
        theirs += n.rate;
        std::printf(
            "nginx fixed 200,        %2d keep-alive clients: %7.0f req/s  p50 %.3f ms  p99 %.3f ms  failures %ld\n",
            clients, n.rate, n.p50_ms, n.p99_ms, n.failures);
      }
      if (nginx.ready()) std::printf("ping ratio to nginx,    %2d keep-alive clients: %.2f\n", clients, ours / theirs);
    }
  }
  for (const auto& [clients, r] : runs) {
    std::printf(
        "endpoint execute, %2d keep-alive clients: %7.0f req/s  mean %.3f ms  p50 %.3f ms  p90 %.3f ms  p99 %.3f ms  "
        "max %.1f ms  failures %ld  ratio to direct SQLite %.2f\n",
        clients, r.rate, r.mean_ms, r.p50_ms, r.p90_ms, r.p99_ms, r.max_ms, r.failures, r.rate / direct_rate);
  }
  std::printf("RSS after %zu x %d requests: %ld KiB (%+ld KiB)\n", runs.size(), requests, rss_after,
              rss_after - rss_before);
  std::fflush(stdout);
  if (only_http) {
    server->reset();
    backend->reset();
    ::close(to_child[1]);
    ::waitpid(flooder, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
  }

  // One normal keep-alive client, alone and then beside slow and idle sockets.
  // Under attack each half runs at least half of --attack-seconds, past the
  // header deadline, so slow sockets are ended and come back meanwhile.
  auto normal_client = [&](const char* when, std::chrono::seconds at_least) {
    const Run ex = endpoint_run(port, 1, normal, round++, false, Clock::now() + at_least / 2);
    const Run pg = endpoint_run(port, 1, normal, round++, true, Clock::now() + at_least / 2);
    std::printf(
        "normal client %-34s execute p50 %.3f ms  p99 %.3f ms  max %.1f ms  failures %ld | ping p50 %.3f ms  p99 "
        "%.3f ms  max %.1f ms  failures %ld | %.0f requests\n",
        when, ex.p50_ms, ex.p99_ms, ex.max_ms, ex.failures, pg.p50_ms, pg.p99_ms, pg.max_ms, pg.failures,
        static_cast<double>(ex.count + pg.count));
    std::fflush(stdout);
  };
  normal_client("alone:", std::chrono::seconds(0));
  {
    const long rss_calm = rss_kib();
    Attack attack(port, slow, idle);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string label = "beside " + std::to_string(slow) + " slow + " + std::to_string(idle) + " idle:";
    normal_client(label.c_str(), std::chrono::seconds(attack_seconds));
    std::printf("  attack sockets open %d, reopened after the endpoint ended them %ld; RSS %ld KiB (%+ld KiB)\n",
                attack.open(), attack.reopened(), rss_kib(), rss_kib() - rss_calm);
  }
  std::error_code wal_ec;
  const auto wal = fs::file_size(dir / "cloud.db-wal", wal_ec);
  std::printf("endpoint WAL file at the end: %.1f MiB\n", wal_ec ? 0.0 : static_cast<double>(wal) / (1 << 20));
  server->reset();
  backend->reset();
  flood_phase();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
