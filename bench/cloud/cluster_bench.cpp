// corvane-cloud on a Galera cluster against one MariaDB server: writes/s
// through `apply` with one endpoint on a private mariadbd, then with two
// endpoints on a private three-node cluster (clients alternating between
// them), and their ratio; then the failover time a client sees when the
// endpoint it uses is killed with SIGKILL: from that endpoint's last answer
// to the other endpoint's first, p50 and p99 over the rounds.
//
// Options: --seconds S (each write run, default 5), --clients N (8),
// --batch N (writes per apply, 20), --rounds N (failover rounds, 20).
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "galera_cluster.h"
#include "kill_loop.h"
#include "temp_dir.h"

namespace {

using corvane::test::Child;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

const std::string kKey = "cluster-bench-key-0123456789abcdefghijklmnopqrstuvwxyz";

struct Endpoint {
  Child child;
  int port = 0;
  std::string start(const std::string& database, const std::filesystem::path& log) {
    child = corvane::test::spawn({std::string(CORVANE_BINARY_DIR) + "/corvane-cloud"},
                                 {"CORVANE_CLOUD_API_KEY=" + kKey, "CORVANE_CLOUD_DATABASE=" + database,
                                  "CORVANE_CLOUD_LISTEN=127.0.0.1:" + std::to_string(port)},
                                 log.string());
    const std::string line = child.read_line();
    if (line.rfind("listening on http://127.0.0.1:", 0) != 0) return "endpoint did not start: " + line;
    port = std::stoi(line.substr(line.rfind(':') + 1));
    return {};
  }
};

int post(httplib::Client& c, json body) {
  body["api_key"] = kKey;
  auto r = c.Post("/api.php", {{"X-API-KEY", kKey}}, body.dump(), "application/json");
  return r ? r->status : 0;
}

bool setup(int port) {
  httplib::Client c("127.0.0.1", port);
  return post(c, {{"action", "execute"},
                  {"sql", "CREATE TABLE IF NOT EXISTS BenchRows (id VARCHAR(64) PRIMARY KEY, client INT, seq INT)"},
                  {"params", json::array()}}) == 200;
}

// Writes/s of `clients` clients for `seconds`, batch after batch; client k
// sends its batches to the endpoints in turn, starting at k.
double write_rate(const std::vector<int>& ports, int clients, int batch, int seconds, const std::string& tag) {
  std::atomic<long> written{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int k = 0; k < clients; ++k) {
    threads.emplace_back([&, k] {
      std::vector<std::unique_ptr<httplib::Client>> cs;
      for (int p : ports) {
        cs.push_back(std::make_unique<httplib::Client>("127.0.0.1", p));
        cs.back()->set_keep_alive(true);
        cs.back()->set_read_timeout(30);
      }
      long seq = 0;
      for (std::size_t at = k % ports.size(); !stop; at = (at + 1) % ports.size()) {
        json writes = json::array();
        for (int i = 0; i < batch; ++i, ++seq) {
          const std::string id = tag + "-" + std::to_string(k) + "-" + std::to_string(seq);
          writes.push_back({{"id", id}, {"sql", "INSERT INTO BenchRows VALUES (?, ?, ?)"}, {"params", {id, k, seq}}});
        }
        if (post(*cs[at], {{"action", "apply"}, {"writes", writes}}) == 200) written += batch;
      }
    });
  }
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(written) / std::chrono::duration<double>(Clock::now() - t0).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5, clients = 8, batch = 20, rounds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = v;
    if (a == "--clients") clients = v;
    if (a == "--batch") batch = v;
    if (a == "--rounds") rounds = v;
  }
  corvane::test::TempDir dir("cloud-cluster-bench");

  double single = 0;
  {
    corvane::test::PrivateMariaDb db(dir / "single");
    std::filesystem::create_directories(dir / "single");
    if (auto f = db.start(); !f.empty()) {
      std::fprintf(stderr, "%s\n", f.c_str());
      return 1;
    }
    Endpoint e;
    if (auto f = e.start(db.address(), dir / "single.log"); !f.empty() || !setup(e.port)) {
      std::fprintf(stderr, "single endpoint: %s\n", f.c_str());
      return 1;
    }
    single = write_rate({e.port}, clients, batch, seconds, "s");
    std::printf("one endpoint, one MariaDB:       %8.0f writes/s (%d clients, %d writes per apply)\n", single, clients,
                batch);
  }

  // As root the nodes run as the mysql user, who must pass through this folder.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                               std::filesystem::perm_options::add);
  corvane::test::PrivateGaleraCluster cluster(dir / "cluster");
  std::filesystem::create_directories(dir / "cluster");
  if (auto f = cluster.start(); !f.empty()) {
    std::fprintf(stderr, "%s\n", f.c_str());
    return 1;
  }
  std::array<Endpoint, 2> eps;
  for (int i = 0; i < 2; ++i) {
    if (auto f = eps[i].start(cluster.address(i), dir / ("cluster" + std::to_string(i) + ".log")); !f.empty()) {
      std::fprintf(stderr, "%s\n", f.c_str());
      return 1;
    }
  }
  if (!setup(eps[0].port)) return 1;
  const double two = write_rate({eps[0].port, eps[1].port}, clients, batch, seconds, "c");
  std::printf("two endpoints, three-node Galera: %8.0f writes/s (%.2fx one MariaDB)\n", two, two / single);

  // One client that stays with its endpoint until it fails, as a terminal
  // does, writing one apply after another; the endpoint it uses is killed
  // each round and started again for the next.
  std::vector<double> gaps_ms;
  int at = 0;
  long seq = 0;
  for (int r = 0; r < rounds; ++r) {
    Clock::time_point last_answer{}, first_other{};
    std::thread killer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      eps[at].child.kill_hard();
    });
    int current = at;
    for (;;) {
      httplib::Client c("127.0.0.1", eps[current].port);
      c.set_connection_timeout(5);
      c.set_read_timeout(5);
      const std::string id = "f-" + std::to_string(seq++);
      const int status = post(
          c, {{"action", "apply"},
              {"writes",
               json::array(
                   {{{"id", id}, {"sql", "INSERT INTO BenchRows VALUES (?, ?, ?)"}, {"params", {id, -1, seq}}}})}});
      if (status == 200) {
        if (current == at) {
          last_answer = Clock::now();
          continue;
        }
        first_other = Clock::now();
        break;
      }
      current = 1 - current;
    }
    killer.join();
    gaps_ms.push_back(std::chrono::duration<double, std::milli>(first_other - last_answer).count());
    if (auto f = eps[at].start(cluster.address(at), dir / ("cluster" + std::to_string(at) + ".log")); !f.empty()) {
      std::fprintf(stderr, "%s\n", f.c_str());
      return 1;
    }
    at = 1 - at;
  }
  std::printf(
      "failover, last answer of the killed endpoint to the first of the other: p50 %.2f ms, p99 %.2f ms "
      "(%d rounds)\n",
      percentile(gaps_ms, 0.5), percentile(gaps_ms, 0.99), rounds);
  return 0;
}
