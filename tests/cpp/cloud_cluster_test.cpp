// corvane-cloud on a private three-node Galera cluster: two endpoints on
// different nodes serve one shared database. Writes sent through `apply` by
// clients that alternate endpoints, and move to the other one when theirs
// fails, land exactly once across kill -9 of an endpoint and of a database
// node; the killed node rejoins and holds the same rows. A node that is not
// ready for clients answers 503 everywhere, and conflicting writes on two
// nodes are retried by the endpoint instead of failing.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "cloud/backend.h"
#include "cloud/config.h"
#include "cloud/server.h"
#include "cloud_endpoint.h"
#include "galera_cluster.h"
#include "temp_dir.h"

namespace corvane::cloud {
namespace {

using nlohmann::json;
using test::PrivateGaleraCluster;
using test::TempDir;

const std::string kKey = "cluster-test-key-0123456789abcdefghijklmnopqrstuvwxyz";

struct Answer {
  int http = 0;  // 0: no answer
  json body;
};

Answer post(httplib::Client& c, json body) {
  body["api_key"] = kKey;
  auto r = c.Post("/api.php", {{"X-API-KEY", kKey}}, body.dump(), "application/json");
  if (!r) return {};
  return {r->status, json::parse(r->body, nullptr, false)};
}

Answer sql(httplib::Client& c, const std::string& action, const std::string& statement,
           const json& params = json::array()) {
  return post(c, {{"action", action}, {"sql", statement}, {"params", params}});
}

int health(httplib::Client& c) {
  auto r = c.Get("/health");
  return r ? r->status : 0;
}

// An endpoint in this process, on its own loopback port.
struct Endpoint : test::InProcessEndpoint {
  explicit Endpoint(const std::string& database) : InProcessEndpoint(database, kKey) {}
};

// The corvane-cloud executable against one node, to be killed with SIGKILL.
struct EndpointProcess {
  test::Child child;
  int port = 0;

  std::string start(const std::string& database, const std::filesystem::path& log) {
    child = test::spawn({std::string(CORVANE_BINARY_DIR) + "/corvane-cloud"},
                        {"CORVANE_CLOUD_API_KEY=" + kKey, "CORVANE_CLOUD_DATABASE=" + database,
                         "CORVANE_CLOUD_LISTEN=127.0.0.1:" + std::to_string(port)},
                        log.string());
    const std::string line = child.read_line();
    if (line.rfind("listening on http://127.0.0.1:", 0) != 0)
      return "the endpoint did not start: " + test::read_text(log);
    port = std::stoi(line.substr(line.rfind(':') + 1));
    return {};
  }
};

// Four clients send batches through `apply`, each batch to the other
// endpoint than the last, and resend a batch that was not answered to the
// other endpoint until it is. Write 2j of a client moves its counter from j
// to j+1 (run twice or out of order, the counter ends wrong); write 2j+1
// inserts its row (run twice, the row clashes and the write is refused).
TEST(CloudCluster, WritesThroughTwoEndpointsLandOnceAcrossKilledEndpointAndNode) {
  TempDir dir("cloud-cluster");
  PrivateGaleraCluster cluster(dir.path());
  const std::string started = cluster.start();
  ASSERT_TRUE(started.empty()) << started;

  std::array<EndpointProcess, 2> endpoints;
  for (int e = 0; e < 2; ++e) {
    const std::string f = endpoints[e].start(cluster.address(e), dir / ("cloud" + std::to_string(e) + ".log"));
    ASSERT_TRUE(f.empty()) << f;
  }
  constexpr int kClients = 4, kBatch = 10;
  {
    httplib::Client setup("127.0.0.1", endpoints[0].port);
    ASSERT_EQ(sql(setup, "execute", "CREATE TABLE Counters (client INT PRIMARY KEY, n INT)").http, 200);
    ASSERT_EQ(sql(setup, "execute", "CREATE TABLE Landed (id VARCHAR(64) PRIMARY KEY, client INT, seq INT)").http, 200);
    for (int k = 0; k < kClients; ++k)
      ASSERT_EQ(sql(setup, "execute", "INSERT INTO Counters VALUES (?, 0)", {k}).http, 200);
  }

  std::atomic<bool> stop{false};
  std::mutex faults_mu;
  std::vector<std::string> faults;
  std::array<long, kClients> confirmed{};
  std::array<std::atomic<int>, 2> unanswered{};  // requests an endpoint failed, by endpoint
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([&, k] {
      int at = k % 2;
      while (!stop) {
        json batch = json::array();
        for (long i = confirmed[k]; i < confirmed[k] + kBatch; ++i) {
          const std::string id = "c" + std::to_string(k) + "-" + std::to_string(i);
          if (i % 2 == 0)
            batch.push_back({{"id", id},
                             {"sql", "UPDATE Counters SET n = n + 1 WHERE client = ? AND n = ?"},
                             {"params", {k, i / 2}}});
          else
            batch.push_back({{"id", id}, {"sql", "INSERT INTO Landed VALUES (?, ?, ?)"}, {"params", {id, k, i}}});
        }
        for (int tries = 0;; ++tries) {
          httplib::Client c("127.0.0.1", endpoints[at].port);
          c.set_connection_timeout(2);
          c.set_read_timeout(15);
          Answer a = post(c, {{"action", "apply"}, {"writes", batch}});
          if (a.http == 200) break;
          ++unanswered[at];
          at = 1 - at;
          if (tries % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
          if (tries > 600) {
            std::lock_guard lock(faults_mu);
            faults.push_back("client " + std::to_string(k) + " found no endpoint for a minute");
            return;
          }
        }
        // The answered batch: every write applied, or a duplicate of one
        // whose first answer was lost.
        confirmed[k] += kBatch;
        at = 1 - at;
      }
    });
  }
  // Refusals are checked below from the rows themselves: a refused write
  // leaves its counter short.
  auto pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  pause(1500);
  endpoints[0].child.kill_hard();
  pause(1500);
  const int failed_over_from_endpoint = unanswered[0];
  // Started again, as its service manager would.
  ASSERT_TRUE(endpoints[0].start(cluster.address(0), dir / "cloud0.log").empty());
  pause(1000);
  const int before_node_kill = unanswered[1];
  cluster.kill_node(1);  // the database of endpoint 1
  pause(2000);
  ASSERT_TRUE(cluster.restart_node(1).empty());
  const std::string rejoined = cluster.wait_synced(1, PrivateGaleraCluster::kNodes);
  const int failed_over_from_node = unanswered[1] - before_node_kill;
  pause(1000);
  stop = true;
  for (auto& t : clients) t.join();
  ASSERT_TRUE(rejoined.empty()) << rejoined;
  ASSERT_TRUE(faults.empty()) << testing::PrintToString(faults);
  EXPECT_GT(failed_over_from_endpoint, 0) << "no write met the killed endpoint";
  EXPECT_GT(failed_over_from_node, 0) << "no write met the endpoint whose node was killed";

  long total = 0;
  for (long n : confirmed) total += n;
  EXPECT_GT(total, kClients * kBatch * 4);
  for (int node = 0; node < PrivateGaleraCluster::kNodes; ++node) {
    ASSERT_TRUE(cluster.wait_synced(node, PrivateGaleraCluster::kNodes).empty());
    SCOPED_TRACE("node " + std::to_string(node));
    for (int k = 0; k < kClients; ++k) {
      const std::string where = " WHERE client = " + std::to_string(k);
      EXPECT_EQ(cluster.number(node, "SELECT n FROM corvane.Counters" + where), confirmed[k] / 2) << "client " << k;
      EXPECT_EQ(cluster.number(node, "SELECT count(*) FROM corvane.Landed" + where), confirmed[k] / 2)
          << "client " << k;
    }
    // A batch cut short by a kill may have landed in part before its resend.
    EXPECT_GE(cluster.number(node, "SELECT count(*) FROM corvane.AppliedWrites"), total);
  }
  std::printf("%ld writes confirmed; %d requests met the killed endpoint, %d the endpoint without its node\n", total,
              failed_over_from_endpoint, failed_over_from_node);
}

// A node outside the primary component, or desynced from it, makes its
// endpoint answer 503 to everything, /health included, while the other
// endpoint serves; back in sync, it serves again.
TEST(CloudCluster, ANodeNotReadyAnswers503AndConflictsAreRetried) {
  TempDir dir("cloud-cluster-ready");
  PrivateGaleraCluster cluster(dir.path());
  const std::string started = cluster.start();
  ASSERT_TRUE(started.empty()) << started;
  Endpoint a(cluster.address(0)), b(cluster.address(1));
  ASSERT_TRUE(a.server && b.server);
  auto ca = a.new_client(), cb = b.new_client();
  ASSERT_EQ(sql(*ca, "execute", "CREATE TABLE Hot (id INT PRIMARY KEY, n INT)").http, 200);
  ASSERT_EQ(sql(*ca, "execute", "INSERT INTO Hot VALUES (1, 0)").http, 200);

  // Both endpoints add to one row at once, statement by statement and
  // through apply, a few milliseconds apart as busy terminals would:
  // certification conflicts between the nodes happen (the nodes count
  // them), and the endpoint's retries absorb them.
  auto conflicts = [&] {
    long n = 0;
    for (int node = 0; node < 2; ++node)
      n += cluster.number(node,
                          "SELECT sum(VARIABLE_VALUE) FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME IN "
                          "('wsrep_local_cert_failures', 'wsrep_local_bf_aborts')");
    return n;
  };
  const long conflicts_before = conflicts();
  constexpr int kEach = 100;
  std::array<std::atomic<int>, 2> done{}, refused{};
  std::vector<std::thread> writers;
  for (int e = 0; e < 2; ++e) {
    writers.emplace_back([&, e] {
      auto c = (e == 0 ? a : b).new_client();
      std::minstd_rand rng(static_cast<unsigned>(e + 1));
      for (int i = 0; i < kEach; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(rng)));
        Answer r;
        if (i % 2 == 0) {
          r = sql(*c, "execute", "UPDATE Hot SET n = n + 1 WHERE id = 1");
        } else {
          json w = {{"id", "e" + std::to_string(e) + "-" + std::to_string(i)},
                    {"sql", "UPDATE Hot SET n = n + 1 WHERE id = 1"},
                    {"params", json::array()}};
          r = post(*c, {{"action", "apply"}, {"writes", json::array({w})}});
          if (r.http == 200 && r.body["results"][0]["status"] != "applied") r.http = 409;
        }
        (r.http == 200 ? done : refused)[e]++;
      }
    });
  }
  for (auto& t : writers) t.join();
  const long conflicted = conflicts() - conflicts_before;
  EXPECT_GT(conflicted, 0) << "the writers never conflicted";
  std::printf("%d writes through two nodes, %ld conflicts retried\n", done[0] + done[1], conflicted);
  // Three retries are the limit, so on a busy machine a write may still lose
  // them all and be answered as an error; without the retries about a third
  // of these writes would be.
  EXPECT_LE(refused[0] + refused[1], (done[0] + done[1] + refused[0] + refused[1]) / 20);
  EXPECT_EQ(sql(*cb, "query", "SELECT n FROM Hot").body["data"][0]["n"], done[0] + done[1]);

  // Desynced: the node still answers, but may lag the cluster.
  std::string out;
  ASSERT_TRUE(cluster.sql(1, "SET GLOBAL wsrep_desync = ON", out)) << out;
  auto expect_refusing = [&](httplib::Client& c, const std::string& why) {
    SCOPED_TRACE(why);
    EXPECT_EQ(health(c), 503);
    EXPECT_EQ(post(c, {{"action", "ping"}}).http, 503);
    Answer q = sql(c, "query", "SELECT n FROM Hot");
    EXPECT_EQ(q.http, 503);
    EXPECT_NE(q.body.value("message", "").find("not ready"), std::string::npos) << q.body.dump();
    EXPECT_EQ(sql(c, "execute", "UPDATE Hot SET n = n + 1 WHERE id = 1").http, 503);
    json w = {{"id", "refused-" + why}, {"sql", "UPDATE Hot SET n = n + 1 WHERE id = 1"}, {"params", json::array()}};
    EXPECT_EQ(post(c, {{"action", "apply"}, {"writes", json::array({w})}}).http, 503);
  };
  expect_refusing(*cb, "desynced");
  EXPECT_EQ(health(*ca), 200);
  ASSERT_TRUE(cluster.sql(1, "SET GLOBAL wsrep_desync = OFF", out)) << out;
  ASSERT_TRUE(cluster.wait_synced(1, PrivateGaleraCluster::kNodes).empty());
  EXPECT_EQ(health(*cb), 200);

  // Cut off from the others: a non-primary node refuses statements (1047).
  ASSERT_TRUE(cluster.sql(1, "SET GLOBAL wsrep_provider_options = 'gmcast.isolate=1'", out)) << out;
  bool cut_off = false;
  for (int i = 0; i < 100 && !cut_off; ++i) {
    cut_off = cluster.number(1,
                             "SELECT VARIABLE_VALUE = 'OFF' FROM information_schema.GLOBAL_STATUS WHERE "
                             "VARIABLE_NAME = 'wsrep_ready'") == 1;
    if (!cut_off) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(cut_off) << "the node stayed in the primary component";
  expect_refusing(*cb, "non-primary");
  Answer served = sql(*ca, "execute", "UPDATE Hot SET n = n + 1 WHERE id = 1");
  EXPECT_EQ(served.http, 200) << served.body.dump();
  ASSERT_TRUE(cluster.sql(1, "SET GLOBAL wsrep_provider_options = 'gmcast.isolate=0'", out)) << out;
  ASSERT_TRUE(cluster.wait_synced(1, PrivateGaleraCluster::kNodes).empty());
  EXPECT_EQ(health(*cb), 200);
  // None of the refused writes ran; the one served through the other node is here.
  EXPECT_EQ(sql(*cb, "query", "SELECT n FROM Hot").body["data"][0]["n"], done[0] + done[1] + 1);
}

}  // namespace
}  // namespace corvane::cloud
