// The endpoint's `apply` request: writes that carry their terminal's id run
// at most once, whatever is retried or doubled, on a SQLite file and on a
// private MariaDB server; and across kill -9 of the endpoint a client that
// resends what was not answered ends with every write applied exactly once,
// in its order.
#include <gtest/gtest.h>

#include <httplib.h>

#include <random>
#include <thread>

#include "cloud/backend.h"
#include "cloud/config.h"
#include "cloud/server.h"
#include "cloud_endpoint.h"
#include "kill_loop.h"
#include "temp_dir.h"

namespace corvane::cloud {
namespace {

using nlohmann::json;
using test::TempDir;

const std::string kKey =
    "apply-test-key-0123456789-abcdefghijklmnopqrstuvwxyz-ABCDEFGHIJKLMNOPQRSTUVWXYZ-!#%&()*+,-./:;<=>";

struct Answer {
  int http = 0;
  json body;
};

Answer post(httplib::Client& c, const json& body) {
  json b = body;
  b["api_key"] = kKey;
  auto r = c.Post("/api.php", {{"X-API-KEY", kKey}}, b.dump(), "application/json");
  if (!r) return {};
  return {r->status, json::parse(r->body, nullptr, false)};
}

json write(const std::string& id, const std::string& sql, const json& params = json::array()) {
  return {{"id", id}, {"sql", sql}, {"params", params}};
}

Answer send_apply(httplib::Client& c, const json& writes) { return post(c, {{"action", "apply"}, {"writes", writes}}); }

std::vector<std::string> statuses(const Answer& a) {
  std::vector<std::string> out;
  for (const auto& r : a.body.value("results", json::array())) out.push_back(r.value("status", "?"));
  return out;
}

json rows(httplib::Client& c, const std::string& sql) {
  return post(c, {{"action", "query"}, {"sql", sql}, {"params", json::array()}}).body.value("data", json::array());
}

struct Endpoint : test::InProcessEndpoint {
  explicit Endpoint(const std::string& database) : InProcessEndpoint(database, kKey) {}
};

// The same checks on both backends.
void check_apply(httplib::Client& c) {
  ASSERT_EQ(post(c, {{"action", "execute"},
                     {"sql", "CREATE TABLE Bins (id VARCHAR(255) PRIMARY KEY, description TEXT)"},
                     {"params", json::array()}})
                .body.value("status", ""),
            "success");

  // An INSERT, then an UPDATE of the same row, a constraint failure and a
  // write after it: order kept, the failure alone, later writes applied.
  const json first = json::array({
      write("t1-1", "INSERT INTO Bins (id, description) VALUES (?, ?)", {"B-1", "first"}),
      write("t1-2", "UPDATE Bins SET description = ? WHERE id = ?", {"renamed", "B-1"}),
      write("t1-3", "INSERT INTO Bins (id, description) VALUES (?, ?)", {"B-1", "clash"}),
      write("t1-4", "INSERT OR REPLACE INTO Bins (id, description) VALUES (?, ?)", {"B-2", "local form"}),
  });
  Answer a = send_apply(c, first);
  ASSERT_EQ(a.http, 200) << a.body.dump();
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"applied", "applied", "error", "applied"})) << a.body.dump();
  EXPECT_FALSE(a.body["results"][2].value("message", "").empty());
  EXPECT_EQ(a.body["results"][0]["id"], "t1-1");

  // The whole batch again, as after a lost answer: nothing runs twice, and
  // the refused write, whose id was rolled back with it, is refused again.
  Answer again = send_apply(c, first);
  EXPECT_EQ(statuses(again), (std::vector<std::string>{"duplicate", "duplicate", "error", "duplicate"}))
      << again.body.dump();
  EXPECT_EQ(rows(c, "SELECT id, description FROM Bins ORDER BY id"),
            json::parse(R"([{"id":"B-1","description":"renamed"},{"id":"B-2","description":"local form"}])"));

  // A doubled write inside one request, and a write refused by the checks of
  // execute (a second statement) answered in its place.
  const json counter = write("t1-5", "UPDATE Bins SET description = description || '+' WHERE id = ?", {"B-2"});
  json mixed = json::array();
  mixed.push_back(counter);
  mixed.push_back(counter);
  mixed.push_back(write("t1-6", "DELETE FROM Bins WHERE id = 'B-2'; DROP TABLE Bins"));
  mixed.push_back(write("", "DELETE FROM Bins"));
  mixed.push_back("not an object");
  Answer doubled = send_apply(c, mixed);
  EXPECT_EQ(statuses(doubled), (std::vector<std::string>{"applied", "duplicate", "error", "error", "error"}))
      << doubled.body.dump();
  EXPECT_EQ(rows(c, "SELECT description FROM Bins WHERE id = 'B-2'")[0]["description"], "local form+");
  EXPECT_EQ(rows(c, "SELECT count(*) AS n FROM Bins")[0]["n"], 2);

  // Once the clash is gone, retrying the refused write by its id applies it.
  ASSERT_EQ(statuses(send_apply(c, json::array({write("fix", "DELETE FROM Bins WHERE id = ?", {"B-1"})}))),
            std::vector<std::string>{"applied"});
  EXPECT_EQ(statuses(send_apply(c, json::array({first[2]}))), std::vector<std::string>{"applied"});
  EXPECT_EQ(rows(c, "SELECT description FROM Bins WHERE id = 'B-1'")[0]["description"], "clash");

  // The limits: at most 500 writes, and the request needs a list.
  json many = json::array();
  for (int i = 0; i < 501; ++i) many.push_back(write("m-" + std::to_string(i), "DELETE FROM Bins WHERE id = 'none'"));
  Answer too_many = send_apply(c, many);
  EXPECT_EQ(too_many.http, 400);
  EXPECT_EQ(too_many.body.value("message", ""), "An apply request carries at most 500 writes");
  EXPECT_EQ(rows(c, "SELECT count(*) AS n FROM AppliedWrites WHERE id LIKE 'm-%'")[0]["n"], 0);
  many.erase(many.size() - 1);
  EXPECT_EQ(statuses(send_apply(c, many)), std::vector<std::string>(500, "applied"));
  EXPECT_EQ(post(c, {{"action", "apply"}}).http, 400);
  EXPECT_EQ(statuses(send_apply(c, json::array())), std::vector<std::string>{});
}

TEST(CloudApply, SqliteRunsEachWriteOnce) {
  TempDir dir("cloud-apply");
  Endpoint e((dir / "cloud.db").string());
  ASSERT_TRUE(e.server);
  check_apply(*e.client);
}

TEST(CloudApply, MariaDbRunsEachWriteOnce) {
  TempDir dir("cloud-apply-mariadb");
  test::PrivateMariaDb db(dir.path());
  const std::string fault = db.start();
  ASSERT_TRUE(fault.empty()) << fault;
  Endpoint e(db.address());
  ASSERT_TRUE(e.server);
  check_apply(*e.client);
}

// Clients keep their unanswered writes and send them again after each kill,
// as a terminal's outbox does. Write k of a client moves its counter from
// k-1 to k: run twice or out of order, it would leave the counter wrong.
void apply_kill_loop(const std::string& database, const std::filesystem::path& dir) {
  const std::string binary = std::string(CORVANE_BINARY_DIR) + "/corvane-cloud";
  constexpr int kClients = 3, kCycles = 8, kBatch = 25;
  std::mt19937 rng(std::random_device{}());
  std::vector<long> confirmed(kClients, 0);  // writes 0..confirmed-1 answered
  long made = 0;
  int interrupted = 0;  // clients whose writes a kill cut short
  auto batch_of = [](int k, long from, long to) {
    json batch = json::array();
    for (long i = from; i < to; ++i)
      batch.push_back(write("c" + std::to_string(k) + "-" + std::to_string(i),
                            "UPDATE Counters SET n = n + 1 WHERE client = ? AND n = ?", {k, i}));
    return batch;
  };
  auto start = [&](test::Child& child) -> int {
    child = test::spawn(
        {binary},
        {"CORVANE_CLOUD_API_KEY=" + kKey, "CORVANE_CLOUD_DATABASE=" + database, "CORVANE_CLOUD_LISTEN=127.0.0.1:0"},
        (dir / "cloud.log").string());
    const std::string line = child.read_line();
    if (line.rfind("listening on http://127.0.0.1:", 0) != 0) return -1;
    return std::stoi(line.substr(line.rfind(':') + 1));
  };
  for (int cycle = 0; cycle <= kCycles; ++cycle) {
    test::Child child;
    const int port = start(child);
    ASSERT_GT(port, 0) << test::read_text(dir / "cloud.log");
    httplib::Client setup("127.0.0.1", port);
    if (cycle == 0) {
      ASSERT_EQ(post(setup, {{"action", "execute"},
                             {"sql", "CREATE TABLE Counters (client INT PRIMARY KEY, n INT)"},
                             {"params", json::array()}})
                    .body.value("status", ""),
                "success");
      for (int k = 0; k < kClients; ++k)
        post(setup, {{"action", "execute"}, {"sql", "INSERT INTO Counters VALUES (?, 0)"}, {"params", {k}}});
    }
    if (cycle == kCycles) {
      // The last start only drains what is left, without a kill.
      for (int k = 0; k < kClients; ++k) {
        while (confirmed[k] < made) {
          json batch = batch_of(k, confirmed[k], std::min(made, confirmed[k] + kBatch));
          ASSERT_EQ(send_apply(setup, batch).http, 200);
          confirmed[k] += static_cast<long>(batch.size());
        }
      }
      for (const auto& r : rows(setup, "SELECT client, n FROM Counters ORDER BY client"))
        EXPECT_EQ(r["n"].get<long>(), made) << "client " << r["client"];
      EXPECT_EQ(rows(setup, "SELECT count(*) AS n FROM AppliedWrites")[0]["n"].get<long>(), made * kClients);
      // Otherwise the loop proved nothing about resending.
      EXPECT_GT(interrupted, 0);
      std::printf("%d cycles, %ld writes per client, %d clients cut short by a kill\n", kCycles, made, interrupted);
      return;
    }
    const long target = made + 20 * kBatch;
    std::vector<std::thread> clients;
    for (int k = 0; k < kClients; ++k) {
      clients.emplace_back([&, k] {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(10);
        while (confirmed[k] < target) {
          json batch = batch_of(k, confirmed[k], std::min(target, confirmed[k] + kBatch));
          Answer a = send_apply(c, batch);
          if (a.http != 200) return;  // killed: the batch waits for the next start
          confirmed[k] += static_cast<long>(batch.size());
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 40)(rng)));
    child.kill_hard();
    for (auto& t : clients) t.join();
    for (int k = 0; k < kClients; ++k) interrupted += confirmed[k] < target ? 1 : 0;
    made = target;
  }
}

TEST(CloudApply, SqliteResentWritesAfterKillsApplyExactlyOnceInOrder) {
  TempDir dir("cloud-apply-kill");
  apply_kill_loop((dir / "cloud.db").string(), dir.path());
}

TEST(CloudApply, MariaDbResentWritesAfterKillsApplyExactlyOnceInOrder) {
  TempDir dir("cloud-apply-kill-mariadb");
  test::PrivateMariaDb db(dir.path());
  const std::string fault = db.start();
  ASSERT_TRUE(fault.empty()) << fault;
  apply_kill_loop(db.address(), dir.path());
}

}  // namespace
}  // namespace corvane::cloud
