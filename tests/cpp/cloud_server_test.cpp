// corvane-cloud over real HTTP on loopback, against a real SQLite file and a
// real MariaDB server started here on a private socket and port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include "cloud_endpoint.h"
#include "keyless_flood.h"
#include "kill_loop.h"
#include "test_ports.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cloud/backend.h"
#include "cloud/config.h"
#include "cloud/dialect.h"
#include "cloud/server.h"
#include "common/thread_pool.h"

extern char** environ;

namespace corvane::cloud {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kKey =
    "Kx9!q#T2v$w%L@p^Z&r*8m(N)s-_=+[]{};:,.<>/?|~`aB3cD4eF5gH6iJ7kL8mN9oP0qR1sT2uV3wX4yZ5-key-98chars!";

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "corvane-cloud-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Answer {
  int http = 0;
  json body;
  std::string text;
};

Answer post_raw(httplib::Client& c, const std::string& body, const char* header_key,
                const std::string& path = "/api.php") {
  httplib::Headers h;
  if (header_key) h.emplace("X-API-KEY", header_key);
  auto r = c.Post(path, h, body, "application/json");
  Answer a;
  if (!r) {
    ADD_FAILURE() << "no answer: " << httplib::to_string(r.error());
    return a;
  }
  a.http = r->status;
  a.text = r->body;
  a.body = json::parse(r->body, nullptr, false);
  EXPECT_FALSE(a.body.is_discarded()) << "answer is not JSON: " << r->body;
  return a;
}

json request(const std::string& action, const std::string& sql, const json& params) {
  json j = json::object();
  j["action"] = action;
  if (action != "ping") {
    j["sql"] = sql;
    j["params"] = params;
  }
  j["api_key"] = kKey;
  return j;
}

Answer call(httplib::Client& c, const std::string& action, const std::string& sql, const json& params = json::array()) {
  return post_raw(c, request(action, sql, params).dump(), kKey.c_str());
}

// One endpoint on an ephemeral loopback port over the given database, with
// more workers than any test here has clients at once.
struct Endpoint : test::InProcessEndpoint {
  explicit Endpoint(const std::string& database, Config cfg = {}, BackendOptions options = {})
      : InProcessEndpoint(database, kKey, with_workers(cfg), options) {}
  static Config with_workers(Config cfg) {
    cfg.threads = 24;
    return cfg;
  }
};

json load_fixture(const std::string& name) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/cloud/" + name);
  return json::parse(in);
}

// Runs every statement form the terminals send and checks each answer.
void run_terminal_statements(httplib::Client& c) {
  const json fixture = load_fixture("terminal_statements.json");
  int n = 0;
  for (const auto& step : fixture["steps"]) {
    ++n;
    const std::string sql = step["sql"];
    SCOPED_TRACE("step " + std::to_string(n) + ": " + sql);
    const std::string action = step.value("action", "execute");
    Answer a = call(c, action, sql, step["params"]);
    const std::string expect = step.value("expect", "success");
    ASSERT_EQ(a.body.value("status", ""), expect) << a.text;
    if (expect == "error") {
      EXPECT_FALSE(a.body.value("message", "").empty()) << a.text;
      if (step.contains("message_contains")) {
        EXPECT_NE(a.body["message"].get<std::string>().find(step["message_contains"].get<std::string>()),
                  std::string::npos)
            << a.text;
      }
      continue;
    }
    if (action == "execute") {
      ASSERT_TRUE(a.body["affected_rows"].is_number_integer()) << a.text;
      if (step.contains("affected")) {
        EXPECT_EQ(a.body["affected_rows"], step["affected"]) << a.text;
      }
    } else {
      ASSERT_TRUE(a.body["data"].is_array()) << a.text;
      if (step.contains("rows")) {
        EXPECT_EQ(a.body["data"].size(), step["rows"].get<std::size_t>()) << a.text;
      }
      if (step.contains("first")) {
        ASSERT_FALSE(a.body["data"].empty());
        for (const auto& [col, want] : step["first"].items()) {
          EXPECT_EQ(a.body["data"][0][col], want) << "column " << col << " in " << a.text;
        }
      }
    }
  }
}

// A template whose sample page image is several megabytes, as terminals send it.
std::string big_image(std::size_t bytes) {
  std::string s = "data:image/jpeg;base64,";
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::uint32_t x = 12345;
  while (s.size() < bytes) {
    x = x * 1103515245 + 12345;
    s += alphabet[(x >> 16) & 63];
  }
  return s;
}

void check_large_template_round_trip(httplib::Client& c) {
  ASSERT_EQ(call(c, "execute",
                 "CREATE TABLE IF NOT EXISTS OcrTemplates (id VARCHAR(255) PRIMARY KEY, company_id VARCHAR(255), name "
                 "VARCHAR(255), trigger_words TEXT, fields_json TEXT, background_image TEXT, created_at DATETIME "
                 "DEFAULT CURRENT_TIMESTAMP)",
                 json::object())
                .body["status"],
            "success");
  const std::string image = big_image(6 << 20);
  Answer w =
      call(c, "execute",
           "REPLACE INTO OcrTemplates (id, company_id, name, fields_json, background_image) VALUES (?, ?, ?, ?, ?)",
           {"tpl-big", "comp-1", "Big sample", "{\"zones\":[]}", image});
  ASSERT_EQ(w.body["status"], "success") << w.text.substr(0, 300);
  Answer r = call(c, "query", "SELECT background_image FROM OcrTemplates WHERE id = ?", {"tpl-big"});
  ASSERT_EQ(r.body["status"], "success");
  ASSERT_EQ(r.body["data"].size(), 1u);
  EXPECT_TRUE(r.body["data"][0]["background_image"] == image) << "image changed on the way";
}

class CloudSqlite : public ::testing::Test {
 protected:
  TempDir dir;
  std::string db = (dir / "cloud.db").string();
};

TEST_F(CloudSqlite, RunsEveryTerminalStatementForm) {
  Endpoint e(db);
  ASSERT_TRUE(e.server);
  run_terminal_statements(e.http());
}

TEST_F(CloudSqlite, AnswersColumnValuesWithJsonTypes) {
  Endpoint e(db);
  ASSERT_TRUE(e.server);
  ASSERT_EQ(call(e.http(), "execute", "CREATE TABLE t (i INT, d DECIMAL(12,2), s VARCHAR(10), n TEXT, r REAL)")
                .body["status"],
            "success");
  ASSERT_EQ(call(e.http(), "execute", "INSERT INTO t VALUES (?, ?, ?, ?, ?)", {42, 99.95, "007", nullptr, true})
                .body["status"],
            "success");
  Answer a = call(e.http(), "query", "SELECT * FROM t");
  ASSERT_EQ(a.body["data"].size(), 1u);
  EXPECT_EQ(a.text, R"({"status":"success","data":[{"i":42,"d":99.95,"s":"007","n":null,"r":1.0}]})");
}

TEST_F(CloudSqlite, RequiresTheKeyInHeaderAndBody) {
  Endpoint e(db);
  ASSERT_TRUE(e.server);
  const std::string wrong = kKey.substr(0, kKey.size() - 1) + "?";
  const std::string prefix = kKey.substr(0, 10);
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> body_key;
    bool accepted;
  };
  const Case cases[] = {
      {kKey, kKey, true},          {std::nullopt, kKey, false}, {wrong, kKey, false},
      {kKey, std::nullopt, false}, {kKey, wrong, false},        {"", "", false},
      {prefix, prefix, false},
  };
  for (const auto& action : {"ping", "query"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(action) + " header=" + (c.header ? *c.header : "(none)") +
                   " body=" + (c.body_key ? *c.body_key : "(none)"));
      json body = request(action, "SELECT 1 AS one", json::array());
      body.erase("api_key");
      if (c.body_key) body["api_key"] = *c.body_key;
      Answer a = post_raw(e.http(), body.dump(), c.header ? c.header->c_str() : nullptr);
      if (c.accepted) {
        EXPECT_EQ(a.http, 200);
        EXPECT_EQ(a.body["status"], "success");
      } else {
        EXPECT_EQ(a.http, 401);
        EXPECT_EQ(a.text, R"({"status":"error","message":"Invalid or missing API key"})");
      }
    }
  }
}

TEST_F(CloudSqlite, MalformedRequestsGetAJsonFailure) {
  Endpoint e(db);
  ASSERT_TRUE(e.server);
  ASSERT_EQ(call(e.http(), "execute", "CREATE TABLE t (a, b)").body["status"], "success");
  struct Case {
    std::string body;
    std::string message;
  };
  auto with = [](json j) {
    j["api_key"] = kKey;
    return j.dump();
  };
  const Case cases[] = {
      {"<html>Bad Gateway</html>", "The request body is not a JSON object"},
      {"", "The request body is not a JSON object"},
      {"[1,2]", "The request body is not a JSON object"},
      {with({{"action", "drop"}}), "Unknown action: drop"},
      {with({{"action", "query"}}), "The request has no sql"},
      {with({{"action", "execute"}, {"sql", "INSERT INTO t VALUES (?, ?)"}, {"params", {1}}}),
       "The statement has 2 placeholders but 1 params were sent"},
      {with({{"action", "execute"}, {"sql", "INSERT INTO t VALUES (?, ?)"}, {"params", {{"a", 1}}}}),
       "Positional placeholders need params as an array"},
      {with({{"action", "execute"}, {"sql", "INSERT INTO t VALUES (:a, :b)"}, {"params", {{"a", 1}}}}),
       "Missing value for :b"},
      {with({{"action", "execute"},
             {"sql", "INSERT INTO t VALUES (:a, :b)"},
             {"params", {{"a", 1}, {"b", 2}, {"c", 3}}}}),
       "The statement has no placeholder :c"},
      {with({{"action", "execute"}, {"sql", "INSERT INTO t VALUES (?, ?)"}, {"params", json::array({1, {{"x", 1}}})}}),
       "Value 2 must be text, a number, a boolean or null"},
      {with({{"action", "execute"}, {"sql", "INSERT INTO t VALUES (?, ?)"}, {"params", "1,2"}}),
       "params must be an array or an object"},
      // SQLite integers are signed 64-bit: a larger one is refused, not wrapped.
      {with({{"action", "execute"},
             {"sql", "INSERT INTO t VALUES (?, ?)"},
             {"params", json::array({1, std::uint64_t{9223372036854775808ULL}})}}),
       "Value 2 is larger than 9223372036854775807"},
      {R"j({"action":"execute","sql":"INSERT INTO t VALUES (?, ?)","params":[1,[[[[[[[[[[[[[[[[[[2]]]]]]]]]]]]]]]]]]})j",
       "The request nests values deeper than 16 levels"},
      {R"j({"action":"execute","sql":"INSERT INTO t VALUES (?, ?)","params":)j" + std::string(100000, '[') +
           std::string(100000, ']') + "}",
       "The request nests values deeper than 16 levels"},
      {with(
           {{"action", "execute"}, {"sql", std::string("DELETE FROM t\0 WHERE a = 1", 26)}, {"params", json::array()}}),
       "The statement contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = post_raw(e.http(), c.body, kKey.c_str());
    EXPECT_EQ(a.http, 400);
    EXPECT_EQ(a.body["status"], "error");
    EXPECT_EQ(a.body["message"], c.message);
  }
  EXPECT_EQ(call(e.http(), "query", "SELECT count(*) AS n FROM t").body["data"][0]["n"], 0);
  // Both shapes of params bind.
  EXPECT_EQ(call(e.http(), "execute", "INSERT INTO t VALUES (:b, :a)", {{"a", "A"}, {"b", "B"}}).body["affected_rows"],
            1);
  EXPECT_EQ(call(e.http(), "execute", "INSERT INTO t VALUES (?, ?)", {"B2", "A2"}).body["affected_rows"], 1);
  EXPECT_EQ(call(e.http(), "query", "SELECT a, b FROM t ORDER BY a").body["data"],
            json::parse(R"([{"a":"B","b":"A"},{"a":"B2","b":"A2"}])"));
}

TEST_F(CloudSqlite, RefusesASecondStatementAndRunsNeitherPart) {
  Endpoint e(db);
  ASSERT_TRUE(e.server);
  ASSERT_EQ(call(e.http(), "execute", "CREATE TABLE Users (id TEXT)").body["status"], "success");
  Answer a = call(e.http(), "execute", "INSERT INTO Users VALUES ('a'); DROP TABLE Users");
  EXPECT_EQ(a.body["status"], "error");
  EXPECT_EQ(a.body["message"], "Only one statement per request is allowed");
  Answer rows = call(e.http(), "query", "SELECT count(*) AS n FROM Users;");
  ASSERT_EQ(rows.body["status"], "success") << rows.text;
  EXPECT_EQ(rows.body["data"][0]["n"], 0);
}

TEST_F(CloudSqlite, AttachIsRefused) {
  Endpoint e(db);
  ASSERT_TRUE(e.server);
  Answer a = call(e.http(), "execute", "ATTACH DATABASE ? AS other", {(dir / "other.db").string()});
  EXPECT_EQ(a.body["status"], "error");
  EXPECT_FALSE(a.body.value("message", "").empty());
  EXPECT_FALSE(fs::exists(dir / "other.db"));
}

// The authorizer is the last guard: statements handed straight to the
// backend, past the dialect layer.
TEST_F(CloudSqlite, AuthorizerDeniesFileAndSettingChanges) {
  auto b = open_sqlite_backend(db, {});
  ASSERT_TRUE(b) << b.error();
  auto raw = [&](const std::string& sql) {
    Statement st;
    st.sql = sql;
    return (*b)->run(st, {});
  };
  const std::string other = (dir / "other.db").string();
  const std::pair<std::string, std::string> denied[] = {
      {"ATTACH DATABASE '" + other + "' AS other", "ATTACH is not allowed"},
      {"VACUUM INTO '" + other + "'", "ATTACH is not allowed"},
      {"PRAGMA journal_mode=DELETE", "PRAGMA journal_mode is not allowed"},
      {"PRAGMA synchronous=OFF", "PRAGMA synchronous is not allowed"},
      {"PRAGMA writable_schema=ON", "PRAGMA writable_schema is not allowed"},
      {"PRAGMA wal_checkpoint(TRUNCATE)", "PRAGMA wal_checkpoint is not allowed"},
      {"SELECT load_extension('/tmp/evil.so')", "load_extension is not allowed"},
      {"BEGIN", "Transaction control is not allowed; each statement commits on its own"},
      {"SAVEPOINT s", "Transaction control is not allowed; each statement commits on its own"},
      // Hands out a library address and takes a function pointer back.
      {"SELECT hex(fts3_tokenizer('simple'))", "fts3_tokenizer is not allowed"},
      {"SELECT fts3_tokenizer('mine', x'4141414141414141')", "fts3_tokenizer is not allowed"},
      // Functions are an allow-list: what a library build adds is refused.
      {"SELECT sqlite_compileoption_get(0)", "sqlite_compileoption_get is not allowed"},
      {"CREATE VIRTUAL TABLE tok USING fts3tokenize(simple)", "Virtual table module fts3tokenize is not allowed"},
  };
  for (const auto& [sql, message] : denied) {
    SCOPED_TRACE(sql);
    auto r = raw(sql);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), message);
  }
  EXPECT_FALSE(fs::exists(other));
  auto mode = raw("PRAGMA journal_mode");
  ASSERT_TRUE(mode) << mode.error();
  EXPECT_EQ(mode->rows[0]["journal_mode"], "wal");
  ASSERT_TRUE(raw("CREATE TABLE t (a)"));
  auto info = raw("PRAGMA table_info(t)");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->rows.size(), 1u);
  // What terminals and operators use still runs.
  auto fns =
      raw("SELECT upper(json_extract('{\"a\":\"x\"}', '$.a')) AS u, length(datetime('now')) AS n, "
          "coalesce(NULL, round(2.5)) AS r, count(*) OVER () AS c, '{\"b\":2}' ->> '$.b' AS b");
  ASSERT_TRUE(fns) << fns.error();
  EXPECT_EQ(fns->rows[0].dump(), R"({"u":"X","n":19,"r":3.0,"c":1,"b":2})");
  ASSERT_TRUE(raw("CREATE VIRTUAL TABLE docs USING fts5(body)"));
}

// A statement that never ends is stopped at its deadline, and while it runs
// (read-only, on a reader) writes go on.
TEST_F(CloudSqlite, RunawayStatementsStopAtTheirDeadlineAndWritesGoOn) {
  BackendOptions options;
  options.statement_timeout_ms = 2000;
  Endpoint e(db, {}, options);
  ASSERT_TRUE(e.server);
  ASSERT_EQ(call(e.http(), "execute", "CREATE TABLE t (a)").body["status"], "success");
  const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ";
  std::atomic<bool> query_done{false};
  Answer runaway;
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", e.server->port());
    runaway = call(c, "query", endless + "SELECT max(x) AS m FROM c");
    query_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Answer w = call(e.http(), "execute", "INSERT INTO t VALUES (?)", {1});
  EXPECT_EQ(w.body["status"], "success") << w.text;
  EXPECT_FALSE(query_done.load()) << "the write waited for the query";
  reader.join();
  EXPECT_EQ(runaway.body["status"], "error");
  EXPECT_EQ(runaway.body["message"], "The statement ran longer than 2000 ms and was stopped");
  // The same on the writer: a write that never ends is stopped too.
  Answer write = call(e.http(), "execute", endless + "INSERT INTO t SELECT x FROM c WHERE x < 0");
  EXPECT_EQ(write.body["message"], "The statement ran longer than 2000 ms and was stopped") << write.text;
  EXPECT_EQ(call(e.http(), "query", "SELECT count(*) AS n FROM t").body["data"][0]["n"], 1);
}

TEST_F(CloudSqlite, StatementCacheIsBoundedInBytes) {
  auto b = open_sqlite_backend(db, {});
  ASSERT_TRUE(b) << b.error();
  const sqlite3_int64 before = sqlite3_memory_used();
  // Long statements (a large literal inline) and many distinct mid-sized ones.
  for (int i = 0; i < 60; ++i) {
    Statement st;
    st.sql = "SELECT " + std::to_string(i) + " AS i, '" + std::string(1 << 20, 'x') + "' AS v";
    auto r = (*b)->run(st, {});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->rows[0]["i"], i);
  }
  for (int i = 0; i < 400; ++i) {
    Statement st;
    st.sql = "SELECT " + std::to_string(i) + " AS i, '" + std::string(10000, 'y') + "' AS v";
    ASSERT_TRUE((*b)->run(st, {}));
  }
  EXPECT_LT(sqlite3_memory_used() - before, sqlite3_int64{16} << 20);
}

TEST_F(CloudSqlite, AnswersLargerThanTheLimitAreRefused) {
  BackendOptions options;
  options.max_answer_bytes = 1 << 20;
  Endpoint e(db, {}, options);
  ASSERT_TRUE(e.server);
  const std::string message = "The answer is larger than 1048576 bytes; ask for fewer rows or columns";
  const std::string many = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT ";
  const std::pair<std::string, bool> cases[] = {
      {"SELECT zeroblob(16000000) AS z", false},  // 60 bytes asking for 96 MB of JSON
      {"SELECT zeroblob(200000) AS z", false},    // escapes count: 1.2 MB of \u0000
      {many + "200000) SELECT x, 'abc' AS s FROM c", false},
      {"SELECT hex(zeroblob(200000)) AS z", true},
      {many + "1000) SELECT x FROM c", true},
  };
  for (const auto& [sql, fits] : cases) {
    SCOPED_TRACE(sql);
    Answer a = call(e.http(), "query", sql);
    if (fits) {
      EXPECT_EQ(a.body["status"], "success");
    } else {
      EXPECT_EQ(a.http, 400);
      EXPECT_EQ(a.body["message"], message);
    }
  }
}

// A store that cannot keep writes says so to ping, and refuses the writes.
TEST_F(CloudSqlite, PingChecksTheStoreAndAGoneFileRefusesWrites) {
  const fs::path folder = dir / "store";
  fs::create_directory(folder);
  Endpoint e((folder / "cloud.db").string());
  ASSERT_TRUE(e.server);
  ASSERT_EQ(call(e.http(), "execute", "CREATE TABLE t (a)").body["status"], "success");
  EXPECT_EQ(call(e.http(), "ping", "").http, 200);
  fs::remove_all(folder);
  Answer w = call(e.http(), "execute", "INSERT INTO t VALUES (1)");
  EXPECT_EQ(w.body["status"], "error");
  EXPECT_NE(w.body.value("message", "").find("is gone"), std::string::npos) << w.text;
  Answer p = call(e.http(), "ping", "");
  EXPECT_EQ(p.http, 503);
  EXPECT_NE(p.body.value("message", "").find("is gone"), std::string::npos) << p.text;
}

// GET /health needs no key and tells nothing but the status: 200 while the
// store answers, 503 once it cannot keep writes; other GETs stay refused.
TEST_F(CloudSqlite, HealthAnswersWithoutKeyOrData) {
  const fs::path folder = dir / "store";
  fs::create_directory(folder);
  Endpoint e((folder / "cloud.db").string());
  ASSERT_TRUE(e.server);
  ASSERT_EQ(call(e.http(), "execute", "CREATE TABLE t (a)").body["status"], "success");
  for (const char* path : {"/health", "/health?from=lb"}) {
    SCOPED_TRACE(path);
    auto h = e.http().Get(path);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    EXPECT_EQ(h->body, "");
    EXPECT_EQ(h->get_header_value("Cache-Control"), "no-store");
  }
  auto head = e.http().Head("/health");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  for (const char* path : {"/healthz", "/api.php/health", "/health/x"}) {
    auto other = e.http().Get(path);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 405) << path;
  }
  fs::remove_all(folder);
  (void)call(e.http(), "execute", "INSERT INTO t VALUES (1)");
  auto down = e.http().Get("/health");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503);
  EXPECT_EQ(down->body, "");
  // The same connection keeps serving after a health answer.
  EXPECT_EQ(call(e.http(), "ping", "").http, 503);
}

// A full disk, made here with a file-size limit on this test's own process
// (each test runs in a process of its own): the failed write is refused,
// ping reports the store unhealthy, even after a small write fits, and once
// space is back both recover.
TEST_F(CloudSqlite, AFullDiskRefusesWritesAndPingSaysSo) {
  Endpoint e(db);
  ASSERT_TRUE(e.server);
  ASSERT_EQ(call(e.http(), "execute", "CREATE TABLE t (a)").body["status"], "success");
  ASSERT_EQ(call(e.http(), "ping", "").http, 200);
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  std::signal(SIGXFSZ, SIG_IGN);
  std::error_code ec;
  const auto used = std::max(fs::file_size(db, ec), fs::file_size(db + "-wal", ec));
  struct rlimit small = before;
  small.rlim_cur = used + (256 << 10);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string row = "INSERT INTO t VALUES ('" + std::string(32 << 10, 'x') + "')";
  Answer refused;
  for (int i = 0; i < 64; ++i) {
    refused = call(e.http(), "execute", row);
    if (refused.body["status"] != "success") break;
  }
  ASSERT_EQ(refused.body["status"], "error") << "the file-size limit never stopped a write";
  Answer p = call(e.http(), "ping", "");
  EXPECT_EQ(p.http, 503) << p.text;
  // A small write still fits where the large one did not: that does not
  // make the store healthy, only a write of real size would.
  EXPECT_EQ(call(e.http(), "execute", "INSERT INTO t VALUES ('small')").body["status"], "success");
  p = call(e.http(), "ping", "");
  EXPECT_EQ(p.http, 503) << p.text;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  EXPECT_EQ(call(e.http(), "execute", "INSERT INTO t VALUES ('after')").body["status"], "success");
  EXPECT_EQ(call(e.http(), "ping", "").http, 200);
}

// The endpoint's database holds the shared users and settings: its files
// are the service's alone, whatever the umask.
TEST_F(CloudSqlite, TheDatabaseFilesAreTheServicesAlone) {
  const mode_t before = ::umask(022);
  {
    Endpoint e(db);
    ASSERT_TRUE(e.server);
    ASSERT_EQ(call(e.http(), "execute", "CREATE TABLE t (a)").body["status"], "success");
    for (const std::string suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE(suffix);
      EXPECT_EQ(fs::status(db + suffix).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  ::umask(before);
}

TEST_F(CloudSqlite, RefusesAnInMemoryDatabase) {
  for (const char* name : {":memory:", "file::memory:?cache=shared", ""}) {
    SCOPED_TRACE(name);
    auto b = open_backend(name, {});
    ASSERT_FALSE(b);
  }
  auto b = open_sqlite_backend(":memory:", {});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "The database must be a file path, not \":memory:\"");
}

// One request's OR ROLLBACK conflict ends the shared transaction; the other
// requests of the same group commit must still succeed.
TEST_F(CloudSqlite, OneRollbackConflictFailsOnlyItsOwnRequest) {
  auto b = open_sqlite_backend(db, {});
  ASSERT_TRUE(b) << b.error();
  ASSERT_TRUE((*b)->run(*translate("CREATE TABLE t (id TEXT PRIMARY KEY)", Dialect::kSqlite), {}));
  ASSERT_TRUE((*b)->run(*translate("INSERT INTO t VALUES ('taken')", Dialect::kSqlite), {}));
  const auto insert = translate("INSERT INTO t VALUES (?)", Dialect::kSqlite);
  const auto conflict = translate("INSERT OR ROLLBACK INTO t VALUES ('taken')", Dialect::kSqlite);
  constexpr int kThreads = 8, kEach = 300;
  std::atomic<int> failed{0}, conflicts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (t == 0) {
          if (!(*b)->run(*conflict, {})) ++conflicts;
        } else if (!(*b)->run(*insert, {"r-" + std::to_string(t) + "-" + std::to_string(i)})) {
          ++failed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(conflicts.load(), kEach);
  auto n = (*b)->run(*translate("SELECT count(*) AS n FROM t", Dialect::kSqlite), {});
  ASSERT_TRUE(n);
  EXPECT_EQ(n->rows[0]["n"], 1 + (kThreads - 1) * kEach);
}

TEST_F(CloudSqlite, BodyLimitAdmitsATemplateImageAndRefusesMore) {
  Config cfg;
  cfg.max_body_bytes = 8 << 20;
  Endpoint e(db, cfg);
  ASSERT_TRUE(e.server);
  check_large_template_round_trip(e.http());
  Answer a = call(e.http(), "execute", "INSERT INTO OcrTemplates (id, background_image) VALUES (?, ?)",
                  {"tpl-huge", big_image(9 << 20)});
  EXPECT_EQ(a.http, 413);
  EXPECT_EQ(a.body["status"], "error");
  EXPECT_EQ(a.body["message"], "The request body is larger than 8388608 bytes");
  EXPECT_EQ(call(e.http(), "query", "SELECT id FROM OcrTemplates").body["data"].size(), 1u);
}

TEST_F(CloudSqlite, AnswersCorsForTheTerminalOriginOnAnyPath) {
  Endpoint e(db);
  ASSERT_TRUE(e.server);
  httplib::Headers h = {{"Origin", "app://localhost"},
                        {"Access-Control-Request-Method", "POST"},
                        {"Access-Control-Request-Headers", "content-type,x-api-key"}};
  auto pre = e.http().Options("/api.php", h);
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "app://localhost");
  EXPECT_NE(pre->get_header_value("Access-Control-Allow-Methods").find("POST"), std::string::npos);
  EXPECT_NE(pre->get_header_value("Access-Control-Allow-Headers").find("X-API-KEY"), std::string::npos);

  auto stranger = e.http().Options("/api.php", {{"Origin", "https://evil.example"}});
  ASSERT_TRUE(stranger);
  EXPECT_FALSE(stranger->has_header("Access-Control-Allow-Origin"));

  for (const char* path : {"/api.php", "/", "/any/where"}) {
    SCOPED_TRACE(path);
    auto r = e.http().Post(path, {{"Origin", "app://localhost"}, {"X-API-KEY", kKey}},
                           request("ping", "", nullptr).dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"status":"success"})");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "app://localhost");
  }
  auto get = e.http().Get("/api.php");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(json::parse(get->body)["status"], "error");
}

// Raw HTTP on a socket, for requests a client library will not send. Returns
// what the server answered before closing or `wait` passing.
std::string raw_http(int port, const std::string& head, const std::string& body_start,
                     std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string out = head + body_start;
  (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    // One answer is enough: its body is short JSON.
    const auto end = in.find("\r\n\r\n");
    if (end != std::string::npos && in.find('}', end) != std::string::npos) break;
  }
  ::close(fd);
  return in;
}

// Refusals come from the headers alone: no key, a body too large by its
// length, or a length that is no number; nothing of the body is awaited.
TEST_F(CloudSqlite, RefusesFromTheHeadersWithoutWaitingForTheBody) {
  Config cfg;
  cfg.max_body_bytes = 1 << 20;
  Endpoint e(db, cfg);
  ASSERT_TRUE(e.server);
  const std::string head = "POST /api.php HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  const std::string key = "X-API-KEY: " + kKey + "\r\n";
  struct Case {
    std::string headers;
    std::string status;
    std::string message;
  };
  const Case cases[] = {
      {"Transfer-Encoding: chunked\r\n", "401", "Invalid or missing API key"},
      {"Content-Length: 209715200\r\n", "401", "Invalid or missing API key"},
      {key + "Content-Length: 18446744073709551617\r\n", "413", "The request body is larger than 1048576 bytes"},
      {key + "Content-Length: 209715200\r\n", "413", "The request body is larger than 1048576 bytes"},
      {key + "Content-Length: -1\r\n", "400", "Invalid Content-Length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = raw_http(e.server->port(), head + c.headers + "\r\n", "{\"action\":");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "waited for the body";
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + c.status) << answer;
    EXPECT_NE(answer.find(c.message), std::string::npos) << answer;
  }
  // A chunked body is counted as it arrives: past the limit it is refused.
  std::string chunked = head + key + "Transfer-Encoding: chunked\r\n\r\n";
  std::string chunks;
  const std::string piece(64 * 1024, 'a');
  for (int i = 0; i < 20; ++i) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunks += size + piece + "\r\n";
  }
  const std::string answer = raw_http(e.server->port(), chunked, chunks);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413") << answer.substr(0, 200);
  // A form-encoded body is read as the JSON body it must be, with the one limit.
  auto form =
      e.http().Post("/api.php", {{"X-API-KEY", kKey}}, std::string(9000, 'a'), "application/x-www-form-urlencoded");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 400);
  EXPECT_EQ(json::parse(form->body)["message"], "The request body is not a JSON object");
  EXPECT_EQ(call(e.http(), "ping", "").body["status"], "success");
}

// ---- slow, idle and hostile connections ----------------------------------

// Reads until one short JSON answer is whole, the server closes, or `wait`
// passes; `closed` tells whether the server closed the connection.
std::string read_answer(int fd, std::chrono::milliseconds wait, bool* closed = nullptr) {
  const auto until = std::chrono::steady_clock::now() + wait;
  std::string in;
  if (closed) *closed = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    in.append(buf, static_cast<std::size_t>(n));
    const auto end = in.find("\r\n\r\n");
    if (end != std::string::npos && in.find('}', end) != std::string::npos) break;
  }
  return in;
}

void send_all(int fd, const std::string& s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

std::string ping_request(bool with_key = true) {
  const std::string body = request("ping", "", nullptr).dump();
  return "POST /api.php HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
         (with_key ? "X-API-KEY: " + kKey + "\r\n" : std::string()) + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Sockets that send their headers a byte at a time, never finishing, from
// one thread, until stopped.
class Tricklers {
 public:
  Tricklers(int port, int count, std::chrono::milliseconds every) {
    for (int i = 0; i < count; ++i) {
      const int fd = connect_loopback(port);
      if (fd >= 0) fds_.push_back(fd);
    }
    thread_ = std::thread([this, every] {
      const std::string text = "POST /api.php HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(4000, 'a');
      std::size_t at = 0;
      while (!stop_) {
        for (int fd : fds_) send_all(fd, text.substr(at % text.size(), 1));
        ++at;
        std::this_thread::sleep_for(every);
      }
    });
  }
  ~Tricklers() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  std::size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Slow and idle sockets cost the endpoint memory, not the threads a normal
// client needs: it is still answered promptly.
TEST_F(CloudSqlite, SlowAndIdleConnectionsDoNotStopANormalClient) {
  Config cfg;
  cfg.max_connections_per_peer = 1000;  // every socket here comes from 127.0.0.1
  auto e = std::make_unique<Endpoint>(db, cfg);
  ASSERT_TRUE(e->server);
  const int port = e->server->port();
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  Tricklers slow(port, 64, std::chrono::milliseconds(100));
  ASSERT_EQ(slow.size(), 64u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5);
  c.set_read_timeout(5);
  ASSERT_EQ(post_raw(c, request("execute", "CREATE TABLE t (a)", json::array()).dump(), kKey.c_str()).body["status"],
            "success");
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const auto start = std::chrono::steady_clock::now();
    // A fresh connection each time: the accept path must not be starved either.
    httplib::Client fresh("127.0.0.1", port);
    fresh.set_connection_timeout(5);
    fresh.set_read_timeout(5);
    Answer a = post_raw(fresh, request("execute", "INSERT INTO t VALUES (?)", {i}).dump(), kKey.c_str());
    EXPECT_EQ(a.body["status"], "success") << a.text;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
  EXPECT_EQ(call(c, "query", "SELECT count(*) AS n FROM t").body["data"][0]["n"], 20);
  // Stopping does not wait for the slow and idle sockets.
  const auto start = std::chrono::steady_clock::now();
  e.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  slow.stop();
  for (int fd : idle) ::close(fd);
}

// Each phase of a request has its deadline: a client that trickles its
// headers or body is answered 408 and closed; an idle one is closed.
TEST_F(CloudSqlite, DeadlinesEndSlowRequestsAndIdleConnections) {
  Config cfg;
  cfg.idle_timeout_ms = 800;
  cfg.header_timeout_ms = 500;
  cfg.request_timeout_ms = 1500;
  Endpoint e(db, cfg);
  ASSERT_TRUE(e.server);
  const int port = e.server->port();
  struct Case {
    std::string name;
    std::string head;     // sent at once
    std::string trickle;  // then a byte every 100 ms
    std::string status;   // "" when the connection is closed without an answer
    std::string message;
  };
  const std::string key = "X-API-KEY: " + kKey + "\r\n";
  const Case cases[] = {
      {"idle", "", "", "", ""},
      {"headers", "POST /api.php HTTP/1.1\r\n", std::string(100, 'h'), "408",
       "The request headers did not arrive within 500 ms"},
      {"body", "POST /api.php HTTP/1.1\r\nHost: x\r\n" + key + "Content-Length: 500\r\n\r\n", std::string(500, ' '),
       "408", "The request did not arrive within 1500 ms"},
      {"chunked body", "POST /api.php HTTP/1.1\r\nHost: x\r\n" + key + "Transfer-Encoding: chunked\r\n\r\n1f4\r\n",
       std::string(500, ' '), "408", "The request did not arrive within 1500 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    send_all(fd, c.head);
    std::string answer;
    bool closed = false;
    for (std::size_t i = 0;
         !closed && answer.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5); ++i) {
      if (i < c.trickle.size()) send_all(fd, c.trickle.substr(i, 1));
      answer = read_answer(fd, std::chrono::milliseconds(100), &closed);
    }
    if (!closed && !answer.empty()) read_answer(fd, std::chrono::milliseconds(3000), &closed);
    ::close(fd);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(closed) << "the connection stayed open";
    EXPECT_LT(took, std::chrono::milliseconds(4000));
    if (c.status.empty()) {
      EXPECT_EQ(answer, "");
      EXPECT_GE(took, std::chrono::milliseconds(700)) << "closed before the idle deadline";
    } else {
      EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + c.status) << answer;
      EXPECT_NE(answer.find(c.message), std::string::npos) << answer;
    }
  }
  EXPECT_EQ(call(e.http(), "ping", "").body["status"], "success");
}

// One address may hold only so many connections, and the endpoint only so
// many in all; past either cap a connection is answered at once with a clear
// status, and the place is free again once a connection closes.
TEST_F(CloudSqlite, CapsConnectionsPerPeerAndInAll) {
  Config cfg;
  cfg.max_connections_per_peer = 4;
  cfg.max_connections = 7;
  Endpoint e(db, cfg);
  ASSERT_TRUE(e.server);
  const int port = e.server->port();
  auto ping_from = [&](const char* source) {
    const int fd = connect_loopback(port, source);
    if (fd < 0) return std::string("cannot connect");
    send_all(fd, ping_request());
    std::string a = read_answer(fd, std::chrono::milliseconds(3000));
    ::close(fd);
    return a;
  };
  // Connections are admitted in the order they arrive, so the four held
  // ones count before the next from the same address. They show the key,
  // so none of them is closed to make room for a newcomer.
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(connect_loopback(port, "127.0.0.2"));
    if (held.back() < 0) GTEST_SKIP() << "cannot bind 127.0.0.2";
    send_all(held.back(), ping_request());
    ASSERT_NE(read_answer(held.back(), std::chrono::milliseconds(3000)).find(R"({"status":"success"})"),
              std::string::npos);
  }
  std::string a = ping_from("127.0.0.2");
  EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 429") << a;
  EXPECT_NE(a.find(R"({"status":"error","message":"Too many open connections from this address"})"), std::string::npos)
      << a;
  // Another address is not held up by the first one's cap: three
  // connections from there are served (and stay open).
  for (int i = 0; i < 3; ++i) {
    held.push_back(connect_loopback(port, "127.0.0.3"));
    send_all(held.back(), ping_request());
    a = read_answer(held.back(), std::chrono::milliseconds(3000));
    EXPECT_NE(a.find(R"({"status":"success"})"), std::string::npos) << a;
  }
  // Seven keyed connections fill the endpoint: the next one, from anywhere,
  // is refused, since no keyless one can make room.
  a = ping_from("127.0.0.4");
  EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 503") << a;
  EXPECT_NE(a.find("The endpoint has too many open connections; try again shortly"), std::string::npos) << a;
  // Closing frees the places (once the endpoint has seen the close).
  ::close(held[0]);
  ::close(held[4]);
  held.erase(held.begin() + 4);
  held.erase(held.begin());
  for (const char* from : {"127.0.0.2", "127.0.0.1"}) {
    SCOPED_TRACE(from);
    for (int attempt = 0; attempt < 30; ++attempt) {
      a = ping_from(from);
      if (a.find(R"({"status":"success"})") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(a.find(R"({"status":"success"})"), std::string::npos) << a;
  }
  for (int fd : held) ::close(fd);
}

// Silent keyless sockets from many addresses, far more than the endpoint has
// places, and more arriving every second: they hold at most half the places
// (the oldest give way to newcomers), so a terminal with the key is answered
// every time, on fresh connections and on one kept alive.
TEST_F(CloudSqlite, AKeylessFloodLeavesTheTerminalsTheirPlaces) {
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, KeylessFlood::address(63).c_str(), &src.sin_addr);
    const bool can_bind = ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0;
    ::close(fd);
    if (!can_bind) GTEST_SKIP() << "cannot bind " << KeylessFlood::address(63);
  }
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 4096 && lim.rlim_max >= 4096) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 4096) GTEST_SKIP() << "the open-file limit is too low for the flood";
  Config cfg;
  cfg.max_connections = 512;
  Endpoint e(db, cfg);
  ASSERT_TRUE(e.server);
  const int port = e.server->port();
  httplib::Client kept("127.0.0.1", port);
  kept.set_read_timeout(5);
  ASSERT_EQ(call(kept, "ping", "").body["status"], "success");

  KeylessFlood flood(port, 64, 20, 100);
  int failures = 0;
  std::string last_failure;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int pings = 0;
  while (std::chrono::steady_clock::now() < until) {
    ++pings;
    const int fd = connect_loopback(port);
    std::string a = fd < 0 ? "cannot connect" : "";
    if (fd >= 0) {
      send_all(fd, ping_request());
      a = read_answer(fd, std::chrono::milliseconds(3000));
      ::close(fd);
    }
    if (a.find(R"({"status":"success"})") == std::string::npos) {
      ++failures;
      last_failure = a.substr(0, 200);
    }
    if (call(kept, "ping", "").body["status"] != "success") ++failures;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  flood.stop();
  EXPECT_EQ(failures, 0) << "of " << pings << " fresh and kept-alive pings; last: " << last_failure;
  EXPECT_GT(pings, 20);
  // The flood really outnumbered the places: the endpoint closed its sockets.
  EXPECT_GT(flood.opened(), 1280);
  EXPECT_GT(flood.closed_by_endpoint(), 1280 - 256);
}

// Before a connection has shown the key it gets a short wait for its first
// byte; once it has, the usual idle wait between requests applies.
TEST_F(CloudSqlite, KeylessConnectionsGetAShortWaitForTheirFirstByte) {
  Config cfg;
  cfg.idle_timeout_ms = 3000;
  cfg.keyless_idle_timeout_ms = 300;
  Endpoint e(db, cfg);
  ASSERT_TRUE(e.server);
  const int silent = connect_loopback(e.server->port());
  const int keyed = connect_loopback(e.server->port());
  ASSERT_GE(silent, 0);
  ASSERT_GE(keyed, 0);
  send_all(keyed, ping_request());
  ASSERT_NE(read_answer(keyed, std::chrono::milliseconds(2000)).find(R"({"status":"success"})"), std::string::npos);
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  read_answer(silent, std::chrono::milliseconds(2000), &closed);
  EXPECT_TRUE(closed) << "a silent keyless socket stayed open";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  closed = false;
  read_answer(keyed, std::chrono::milliseconds(1000), &closed);
  EXPECT_FALSE(closed) << "a keyed connection was closed before its idle deadline";
  send_all(keyed, ping_request());
  EXPECT_NE(read_answer(keyed, std::chrono::milliseconds(2000)).find(R"({"status":"success"})"), std::string::npos);
  ::close(silent);
  ::close(keyed);
}

// The endpoint's workers: a stop runs what is queued, and a job still
// running at the give-up time is left behind with its worker instead of
// holding the stop.
TEST(CloudWorkers, StopRunsTheQueueAndGivesUpOnAJobThatRunsOn) {
  {
    corvane::ThreadPool pool(2);
    std::atomic<int> ran{0};
    for (int i = 0; i < 50; ++i)
      pool.post([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++ran;
      });
    EXPECT_TRUE(pool.stop(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    EXPECT_EQ(ran.load(), 50);
    EXPECT_TRUE(pool.stop());  // again, as the destructor does: the first answer
  }
  // Reachable from here until the process ends, as the server leaves its
  // front to the process's exit.
  static corvane::ThreadPool* left_behind = new corvane::ThreadPool(2);
  static std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  std::atomic<int> quick{0};
  left_behind->post([&started] {
    started = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 10; ++i) left_behind->post([&quick] { ++quick; });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(left_behind->stop(t0 + std::chrono::milliseconds(300)));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(quick.load(), 10);  // the free worker ran the queue meanwhile
  EXPECT_FALSE(left_behind->stop());
  release = true;
}

// The per-address cap counts an IPv4 address alone and an IPv6 address by
// its /64, the block one host is usually given.
TEST(CloudConnectionGroup, CountsIpv4By32AndIpv6By64) {
  const std::pair<std::string, std::string> same[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff"},
      {"::1", "::2"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
  };
  for (const auto& [a, b] : same) EXPECT_EQ(connection_group(a), connection_group(b)) << a << " and " << b;
  const std::pair<std::string, std::string> apart[] = {
      {"2001:db8:1:2::1", "2001:db8:1:3::1"},
      {"10.0.0.1", "10.0.0.2"},
      {"127.0.0.1", "::1"},
  };
  for (const auto& [a, b] : apart) EXPECT_NE(connection_group(a), connection_group(b)) << a << " and " << b;
}

// Bad requests of every kind get a clear status and leave the endpoint
// serving: nothing here may stop the next request.
TEST_F(CloudSqlite, OversizeAndMalformedRequestsGetAClearStatus) {
  Config cfg;
  cfg.max_body_bytes = 1 << 20;
  Endpoint e(db, cfg);
  ASSERT_TRUE(e.server);
  const int port = e.server->port();
  const std::string key = "X-API-KEY: " + kKey + "\r\n";
  const std::string post = "POST /api.php HTTP/1.1\r\nHost: x\r\n";
  const std::string ping = request("ping", "", nullptr).dump();
  struct Case {
    std::string name;
    std::string text;
    std::string status;
    std::string message;
  };
  const Case cases[] = {
      {"not HTTP", "HELLO\r\n\r\n", "400", "Malformed HTTP request"},
      {"bad chunk size", post + key + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + ping + "\r\n0\r\n\r\n", "400",
       "Malformed HTTP request"},
      {"length and chunked",
       post + key + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "400", ""},
      {"two lengths", post + key + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", "400",
       "Invalid Content-Length"},
      {"length list", post + key + "Content-Length: 5, 5\r\n\r\nhello", "400", "Invalid Content-Length"},
      {"length in hex", post + key + "Content-Length: 0x10\r\n\r\n", "400", "Invalid Content-Length"},
      {"overflow, no key", post + "Content-Length: 18446744073709551617\r\n\r\n", "413",
       "The request body is larger than 1048576 bytes"},
      {"negative, no key", post + "Content-Length: -1\r\n\r\n", "400", "Invalid Content-Length"},
      {"headers too large", post + key + "X-Big: " + std::string(20000, 'b') + "\r\n\r\n", "431",
       "The request headers are larger than 16384 bytes"},
      {"multipart", post + key + "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 2\r\n\r\n{}", "415",
       "Send the request body as application/json"},
      {"oversize, expecting continue",
       post + key + "Expect: 100-continue\r\nContent-Length: " + std::to_string((1 << 20) + 1) + "\r\n\r\n", "413",
       "The request body is larger than 1048576 bytes"},
      {"chunked over the limit in one chunk", post + key + "Transfer-Encoding: chunked\r\n\r\n200000\r\n" + ping, "413",
       "The request body is larger than 1048576 bytes"},
      {"PUT", "PUT /api.php HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", "405", "Use POST with a JSON body"},
      // A coding the endpoint would read as no body, while a proxy in front
      // reads a body: the bytes after it must not become a request here.
      {"gzip coding", post + key + "Transfer-Encoding: gzip\r\n\r\n" + ping_request(), "501",
       "Only Transfer-Encoding: chunked is supported"},
      {"chunked, then gzip", post + key + "Transfer-Encoding: chunked, gzip\r\n\r\n" + ping_request(), "501",
       "Only Transfer-Encoding: chunked is supported"},
      {"two codings", post + key + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n0\r\n\r\n", "400",
       "Malformed HTTP request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    send_all(fd, c.text);
    const std::string answer = read_answer(fd, std::chrono::milliseconds(4000));
    ::close(fd);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + c.status) << answer.substr(0, 300);
    const auto body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << answer;
    const json j = json::parse(answer.substr(body + 4), nullptr, false);
    EXPECT_EQ(j.value("status", ""), "error") << answer;
    if (!c.message.empty()) {
      EXPECT_EQ(j.value("message", ""), c.message) << answer;
    }
    EXPECT_EQ(call(e.http(), "ping", "").body["status"], "success");
  }
  // A body cut short by the client is dropped without an answer.
  {
    const int fd = connect_loopback(port);
    send_all(fd, post + key + "Content-Length: 1000\r\n\r\n{\"action\":");
    ::shutdown(fd, SHUT_WR);
    bool closed = false;
    EXPECT_EQ(read_answer(fd, std::chrono::milliseconds(3000), &closed), "");
    EXPECT_TRUE(closed);
    ::close(fd);
  }
  EXPECT_EQ(call(e.http(), "ping", "").body["status"], "success");
}

// Keep-alive clients may pipeline, and curl-like clients ask to continue
// before a large body: both are answered as HTTP says.
TEST_F(CloudSqlite, AnswersPipelinedRequestsAndExpectContinue) {
  Endpoint e(db);
  ASSERT_TRUE(e.server);
  const int fd = connect_loopback(e.server->port());
  ASSERT_GE(fd, 0);
  send_all(fd, ping_request() + "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + ping_request());
  std::string all;
  for (int i = 0; i < 50 && all.find(R"({"status":"success"})", all.find("405")) == std::string::npos; ++i)
    all += read_answer(fd, std::chrono::milliseconds(100));
  EXPECT_EQ(all.rfind("HTTP/1.1 200", 0), 0u) << all;
  const auto second = all.find("HTTP/1.1 405");
  ASSERT_NE(second, std::string::npos) << all;
  EXPECT_NE(all.find("HTTP/1.1 200", second), std::string::npos) << all;

  const std::string body = request("ping", "", nullptr).dump();
  send_all(fd, "POST / HTTP/1.1\r\nHost: x\r\nX-API-KEY: " + kKey +
                   "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  std::string cont = read_answer(fd, std::chrono::milliseconds(2000));
  EXPECT_EQ(cont, "HTTP/1.1 100 Continue\r\n\r\n");
  send_all(fd, body);
  const std::string answer = read_answer(fd, std::chrono::milliseconds(2000));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find(R"({"status":"success"})"), std::string::npos) << answer;
  ::close(fd);
}

// Many terminals writing at once: group commit must keep every acknowledged
// row and keep one request's failure out of its neighbours' batch.
TEST_F(CloudSqlite, ConcurrentWritersEachGetTheirOwnAnswer) {
  Endpoint e(db);
  ASSERT_TRUE(e.server);
  ASSERT_EQ(
      call(e.http(), "execute", "CREATE TABLE AuditLogs (id VARCHAR(255) PRIMARY KEY, details TEXT)").body["status"],
      "success");
  constexpr int kThreads = 12, kEach = 150;
  std::atomic<int> ok{0}, refused{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      httplib::Client c("127.0.0.1", e.server->port());
      for (int i = 0; i < kEach; ++i) {
        // Every third id repeats the one before it and must be refused alone.
        const int n = (i % 3 == 2) ? i - 1 : i;
        const std::string id = "log-" + std::to_string(t) + "-" + std::to_string(n);
        auto r = c.Post("/api.php", {{"X-API-KEY", kKey}},
                        request("execute", "INSERT INTO AuditLogs (id, details) VALUES (?, ?)", {id, "x"}).dump(),
                        "application/json");
        if (!r) {
          ++wrong;
          continue;
        }
        const json j = json::parse(r->body);
        const bool dup = (i % 3 == 2);
        if (!dup && j["status"] == "success" && j["affected_rows"] == 1)
          ++ok;
        else if (dup && j["status"] == "error")
          ++refused;
        else
          ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(refused.load(), kThreads * (kEach / 3));
  EXPECT_EQ(ok.load(), kThreads * kEach - refused.load());
  EXPECT_EQ(call(e.http(), "query", "SELECT count(*) AS n FROM AuditLogs").body["data"][0]["n"], ok.load());
}

// Under steady writes from many requests the WAL must still restart (the
// checkpointer pauses writers briefly), or the file grows without end.
TEST_F(CloudSqlite, WalStaysBoundedUnderSteadyWrites) {
  auto b = open_sqlite_backend(db, {});
  ASSERT_TRUE(b) << b.error();
  auto create =
      translate("CREATE TABLE OcrTemplates (id VARCHAR(255) PRIMARY KEY, fields_json TEXT)", Dialect::kSqlite);
  ASSERT_TRUE((*b)->run(*create, {}));
  const auto insert = translate("INSERT INTO OcrTemplates (id, fields_json) VALUES (?, ?)", Dialect::kSqlite);
  constexpr int kThreads = 8, kEach = 2000;
  const std::string payload(4000, 'z');
  std::atomic<int> failures{0};
  std::atomic<std::uintmax_t> largest_wal{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::vector<json> values = {"tpl-" + std::to_string(t) + "-" + std::to_string(i), payload};
        if (!(*b)->run(*insert, values)) ++failures;
        if (t == 0 && i % 100 == 0) {
          std::error_code ec;
          const auto size = fs::file_size(db + "-wal", ec);
          if (!ec && size > largest_wal) largest_wal = size;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 64 MB went through; the WAL restarts every few MB.
  EXPECT_LT(largest_wal.load(), std::uintmax_t{40} << 20);
  auto count = (*b)->run(*translate("SELECT count(*) AS n FROM OcrTemplates", Dialect::kSqlite), {});
  ASSERT_TRUE(count);
  EXPECT_EQ(count->rows[0]["n"], kThreads * kEach);
}

TEST_F(CloudSqlite, ServesHttpsWithTheConfiguredCertificate) {
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext "
      "subjectAltName=IP:127.0.0.1 -keyout '" +
      key + "' -out '" + cert + "' 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Config cfg;
  cfg.tls_cert = cert;
  cfg.tls_key = key;
  Endpoint e(db, cfg);
  ASSERT_TRUE(e.server);
  EXPECT_EQ(e.server->url().rfind("https://", 0), 0u);
  httplib::SSLClient c("127.0.0.1", e.server->port());
  c.set_ca_cert_path(cert.c_str());
  c.enable_server_certificate_verification(true);
  auto r = c.Post("/api.php", {{"X-API-KEY", kKey}}, request("ping", "", nullptr).dump(), "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->body, R"({"status":"success"})");
  // Plain HTTP to the TLS port gets nothing useful.
  httplib::Client plain("127.0.0.1", e.server->port());
  auto p = plain.Post("/api.php", {{"X-API-KEY", kKey}}, request("ping", "", nullptr).dump(), "application/json");
  EXPECT_TRUE(!p || p->status != 200);
}

// ---- the executable -------------------------------------------------------

using test::Child;
using test::find_program;
using test::spawn;

const std::string kBinary = std::string(CORVANE_BINARY_DIR) + "/corvane-cloud";

TEST_F(CloudSqlite, AcknowledgedWritesSurviveKillDashNine) {
  const std::vector<std::string> env = {"CORVANE_CLOUD_API_KEY=" + kKey, "CORVANE_CLOUD_DATABASE=" + db,
                                        "CORVANE_CLOUD_LISTEN=127.0.0.1:0"};
  const std::string log = (dir / "server.log").string();
  int acknowledged = 0;
  {
    Child server = spawn({kBinary}, env, log);
    const std::string line = server.read_line();
    ASSERT_EQ(line.rfind("listening on http://127.0.0.1:", 0), 0u) << line << test::read_text(log);
    const int port = std::stoi(line.substr(line.rfind(':') + 1));
    httplib::Client c("127.0.0.1", port);
    ASSERT_EQ(post_raw(c, request("execute", "CREATE TABLE Users (id VARCHAR(255) PRIMARY KEY)", json::object()).dump(),
                       kKey.c_str())
                  .body["status"],
              "success");
    // Writers keep going while the server dies under them; only answered
    // writes are counted.
    std::atomic<bool> stop{false};
    std::atomic<int> count{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        httplib::Client wc("127.0.0.1", port);
        for (int i = 0; !stop; ++i) {
          auto r = wc.Post("/", {{"X-API-KEY", kKey}},
                           request("execute", "INSERT INTO Users (id) VALUES (?)",
                                   {"u-" + std::to_string(t) + "-" + std::to_string(i)})
                               .dump(),
                           "application/json");
          if (!r) break;
          if (json::parse(r->body)["status"] == "success") ++count;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    server.kill_hard();
    stop = true;
    for (auto& w : writers) w.join();
    acknowledged = count.load();
  }
  ASSERT_GT(acknowledged, 50);
  // Read the file as the next start would.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT count(*) FROM Users", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  const int stored = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(raw);
  EXPECT_GE(stored, acknowledged);
  EXPECT_LE(stored, acknowledged + 4);  // at most one unanswered write per writer
}

// SIGTERM ends the server even while a statement would run for minutes.
TEST_F(CloudSqlite, StopSignalInterruptsRunningStatements) {
  const std::vector<std::string> env = {"CORVANE_CLOUD_API_KEY=" + kKey, "CORVANE_CLOUD_DATABASE=" + db,
                                        "CORVANE_CLOUD_LISTEN=127.0.0.1:0",
                                        "CORVANE_CLOUD_STATEMENT_TIMEOUT_MS=600000"};
  const std::string log = (dir / "server.log").string();
  Child server = spawn({kBinary}, env, log);
  const std::string line = server.read_line();
  ASSERT_EQ(line.rfind("listening on http://127.0.0.1:", 0), 0u) << line << test::read_text(log);
  const int port = std::stoi(line.substr(line.rfind(':') + 1));
  std::atomic<bool> answered{false};
  std::thread runaway([&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60);
    auto r =
        c.Post("/", {{"X-API-KEY", kKey}},
               request("query", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c",
                       json::array())
                   .dump(),
               "application/json");
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::kill(server.pid, SIGTERM);
  int status = -1;
  for (int i = 0; i < 100; ++i) {
    int st = 0;
    if (waitpid(server.pid, &st, WNOHANG) == server.pid) {
      server.pid = -1;
      status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 0) << "the server did not stop within 10 s" << test::read_text(log);
  server.kill_hard();
  runaway.join();
  EXPECT_TRUE(answered.load());
}

// A stop ends the server within 5 s whatever runs: a search that was once
// half an hour in one step, a LIKE at the pattern limit that nothing
// interrupts, a runaway, on a reader or on the writer; and what was
// committed before stays.
TEST_F(CloudSqlite, StopEndsWithinFiveSecondsWhateverRuns) {
  const std::string text = "printf('%.*c',16000000,'a')";
  // One LIKE at the pattern limit against the longest text: seconds in one
  // step that nothing interrupts; and a runaway that the stop interrupts.
  const std::string statements[] = {
      // Half an hour in one step for the engine's own instr.
      "INSERT INTO w(v) SELECT instr(" + text + ", printf('%.*c',8000000,'a')||'b')",
      "SELECT " + text + " LIKE '%'||printf('%.*c',98,'a')||'b' AS m",
      "INSERT INTO w(v) SELECT " + text + " LIKE '%'||printf('%.*c',98,'a')||'b'",
      "INSERT INTO w(v) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c",
  };
  for (const std::string& sql : statements) {
    SCOPED_TRACE(sql);
    fs::remove(db);
    const std::vector<std::string> env = {"CORVANE_CLOUD_API_KEY=" + kKey, "CORVANE_CLOUD_DATABASE=" + db,
                                          "CORVANE_CLOUD_LISTEN=127.0.0.1:0"};
    const std::string log = (dir / "server.log").string();
    Child server = spawn({kBinary}, env, log);
    const std::string line = server.read_line();
    ASSERT_EQ(line.rfind("listening on http://127.0.0.1:", 0), 0u) << line << test::read_text(log);
    const int port = std::stoi(line.substr(line.rfind(':') + 1));
    httplib::Client c("127.0.0.1", port);
    ASSERT_EQ(call(c, "execute", "CREATE TABLE w (v)").body["status"], "success");
    ASSERT_EQ(call(c, "execute", "INSERT INTO w(v) VALUES ('kept')").body["status"], "success");
    std::thread runaway([&] {
      httplib::Client r("127.0.0.1", port);
      r.set_read_timeout(60);
      (void)r.Post("/", {{"X-API-KEY", kKey}}, request("execute", sql, json::array()).dump(), "application/json");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const auto start = std::chrono::steady_clock::now();
    ::kill(server.pid, SIGTERM);
    int status = -1;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      int st = 0;
      if (waitpid(server.pid, &st, WNOHANG) == server.pid) {
        server.pid = -1;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    server.kill_hard();
    runaway.join();
    EXPECT_EQ(status, 0) << test::read_text(log);
    EXPECT_LT(took, std::chrono::seconds(5));
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT count(*) FROM w WHERE v = 'kept'", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    sqlite3_finalize(st);
    sqlite3_close(raw);
  }
}

// instr, replace and trim with two arguments answer as the engine's own do,
// also for pairs of arguments that would take the engine's own half an hour
// inside one step, which no deadline reaches.
TEST_F(CloudSqlite, LongSearchesAnswerAsTheEngineDoesInLinearTime) {
  BackendOptions options;
  options.statement_timeout_ms = 1500;
  Endpoint e(db, {}, options);
  ASSERT_TRUE(e.server);
  sqlite3* stock = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &stock), SQLITE_OK);
  const char* exprs[] = {
      "instr('abcabc','ca')",
      "instr('héllo wörld','ö')",
      "instr('abc','')",
      "instr('','a')",
      "instr(NULL,'a')",
      "instr('a',NULL)",
      "instr(x'010203', x'0203')",
      "instr(x'010203', '3')",
      "instr(12345, 34)",
      "instr('aaa','aaaa')",
      "instr('ééb','b')",
      "replace('abcabc','b','XY')",
      "replace('aaaa','aa','b')",
      "replace('abc','','z')",
      "replace(NULL,'a','b')",
      "replace('abc',NULL,'b')",
      "replace('abc','b',NULL)",
      "replace(123, 2, 9)",
      "replace('héllo','é','e')",
      "replace('abc','abc','')",
      "replace(x'6162', 'a', 'z')",
      "trim('xxhixx','x')",
      "ltrim('xyhixy','yx')",
      "rtrim('xyhixy','yx')",
      "trim('ééaéé','é')",
      "trim(NULL,'x')",
      "trim('x',NULL)",
      "trim('abc','')",
      "trim(123,'1')",
      "trim('  a  ', ' ')",
      "ltrim('aaa','a')",
      "rtrim('', 'a')",
      "trim('hé', 'é')",
  };
  for (const char* expr : exprs) {
    SCOPED_TRACE(expr);
    const std::string sql = std::string("SELECT quote(") + expr + ") AS v, typeof(" + expr + ") AS t";
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(stock, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    const std::string want_v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    const std::string want_t = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    sqlite3_finalize(st);
    Answer a = call(e.http(), "query", sql);
    ASSERT_EQ(a.body["status"], "success") << a.text;
    EXPECT_EQ(a.body["data"][0]["v"], want_v);
    EXPECT_EQ(a.body["data"][0]["t"], want_t);
  }
  sqlite3_close(stock);

  // Needles that nearly match everywhere, from either end: the engine's own
  // instr and replace would run for half an hour in one step.
  const std::string text = "printf('%.*c',16000000,'a')";
  for (const std::string needle : {"printf('%.*c',8000000,'a')||'b'", "'b'||printf('%.*c',8000000,'a')"}) {
    SCOPED_TRACE(needle);
    Answer i = call(e.http(), "query", "SELECT instr(" + text + ", " + needle + ") AS n");
    EXPECT_EQ(i.body["data"][0]["n"], 0) << i.text;
    Answer r = call(e.http(), "query", "SELECT length(replace(" + text + ", " + needle + ", 'x')) AS n");
    EXPECT_EQ(r.body["data"][0]["n"], 16000000) << r.text;
  }
  EXPECT_EQ(call(e.http(), "query", "SELECT instr(" + text + "||'b', printf('%.*c',8000000,'a')||'b') AS n")
                .body["data"][0]["n"],
            8000001);
  Answer t = call(e.http(), "query", "SELECT length(trim(" + text + ", printf('%.*c',8000000,'b'))) AS n");
  EXPECT_EQ(t.body["data"][0]["n"], 16000000) << t.text;
}

long peak_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Requests that each once took hundreds of megabytes, sixteen of a kind at
// once (one per worker): a body of millions of empty objects, a statement
// that builds a gigabyte string, a short query with an answer of hundreds of
// megabytes. Each is refused, and the endpoint's peak stays under 1 GB.
TEST_F(CloudSqlite, SixteenMemoryHungryRequestsAtOnceStayUnderAGigabyte) {
  // AddressSanitizer reserves terabytes of shadow memory up front and pads
  // every allocation: neither the address-space cap nor the peak means
  // anything in that build.
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "memory figures are not the product's under AddressSanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "memory figures are not the product's under AddressSanitizer";
#endif
#endif
  const std::vector<std::string> env = {"CORVANE_CLOUD_API_KEY=" + kKey, "CORVANE_CLOUD_DATABASE=" + db,
                                        "CORVANE_CLOUD_LISTEN=127.0.0.1:0", "CORVANE_CLOUD_THREADS=16"};
  const std::string log = (dir / "server.log").string();
  Child server = spawn({kBinary}, env, log);
  // A safety net for a regression: the machine is shared.
  rlimit cap{std::size_t{6} << 30, std::size_t{6} << 30};
  ASSERT_EQ(prlimit(server.pid, RLIMIT_AS, &cap, nullptr), 0);
  const std::string line = server.read_line();
  ASSERT_EQ(line.rfind("listening on http://127.0.0.1:", 0), 0u) << line << test::read_text(log);
  const int port = std::stoi(line.substr(line.rfind(':') + 1));

  std::string empties = R"({"action":"ping","api_key":)" + json(kKey).dump() + R"(,"x":[)";
  while (empties.size() < (std::size_t{32} << 20) - 16) empties += "{},";
  empties += "{}]}";
  struct Kind {
    std::string name;
    std::string body;
    std::string message;
  };
  const Kind kinds[] = {
      {"32 MiB of empty objects", empties, "The request carries more than 100000 values"},
      // printf gives NULL for a result over the value limit, without building it.
      {"a gigabyte string", request("query", "SELECT length(printf('%.*c',999999999,'x')) AS n", json::array()).dump(),
       ""},
      {"240 MB answer from a short query",
       request("query",
               "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT 240) SELECT "
               "printf('%.*c',1000000,'x') AS v FROM c",
               json::array())
           .dump(),
       "The answer is larger than"},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    std::vector<std::thread> clients;
    std::vector<Answer> answers(16);
    for (int i = 0; i < 16; ++i) {
      clients.emplace_back([&, i] {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(120);
        c.set_write_timeout(120);
        answers[i] = post_raw(c, k.body, kKey.c_str());
      });
    }
    for (auto& t : clients) t.join();
    for (const auto& a : answers) {
      if (k.message.empty()) {
        EXPECT_EQ(a.text, R"({"status":"success","data":[{"n":null}]})");
        continue;
      }
      EXPECT_EQ(a.http, 400) << a.text.substr(0, 300);
      EXPECT_NE(a.body.value("message", "").find(k.message), std::string::npos) << a.text.substr(0, 300);
    }
    const long peak = peak_rss_kib(server.pid);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 1024 * 1024) << "peak RSS " << peak << " KiB";
    std::printf("[ figure   ] %s: peak RSS %ld KiB\n", k.name.c_str(), peak);
  }
}

// Integers the 64-bit types cannot hold are refused, never stored as the
// float the parser would make of them.
TEST_F(CloudSqlite, RefusesIntegersOutsideSixtyFourBits) {
  Endpoint e(db);
  ASSERT_TRUE(e.server);
  ASSERT_EQ(call(e.http(), "execute", "CREATE TABLE t (a)").body["status"], "success");
  const std::string head =
      R"j({"action":"execute","sql":"INSERT INTO t VALUES (?)","api_key":)j" + json(kKey).dump() + R"j(,"params":[)j";
  const std::pair<std::string, std::string> refused[] = {
      {"18446744073709551616", "The integer 18446744073709551616 is outside the 64-bit range"},
      {"-9223372036854775809", "The integer -9223372036854775809 is outside the 64-bit range"},
      {"9223372036854775808", "Value 1 is larger than 9223372036854775807"},
  };
  for (const auto& [number, message] : refused) {
    SCOPED_TRACE(number);
    Answer a = post_raw(e.http(), head + number + "]}", kKey.c_str());
    EXPECT_EQ(a.http, 400) << a.text;
    EXPECT_EQ(a.body.value("message", ""), message) << a.text;
  }
  for (const char* fine : {"-9223372036854775808", "9223372036854775807", "1e3", "2.5"}) {
    SCOPED_TRACE(fine);
    EXPECT_EQ(post_raw(e.http(), head + fine + "]}", kKey.c_str()).body["status"], "success");
  }
  EXPECT_EQ(call(e.http(), "query", "SELECT count(*) AS n FROM t").body["data"][0]["n"], 4);
}

// Statements whose prepare alone would take seconds (no deadline covers it)
// are refused before a database sees them, and so is one operation that
// would run for a minute inside a single LIKE: the writer stays free.
TEST_F(CloudSqlite, BoundsWhatOneStatementMayCost) {
  Endpoint e(db);
  ASSERT_TRUE(e.server);
  ASSERT_EQ(call(e.http(), "execute", "CREATE TABLE w (v)").body["status"], "success");
  std::string cases = "INSERT INTO w(v) VALUES (CASE 1";
  for (int i = 0; i < 60000; ++i) cases += " WHEN 0 THEN 0";
  cases += " END)";
  std::string wide = "INSERT INTO w(v) VALUES (0";
  for (int i = 0; i < 3000; ++i) wide += "+0";
  wide += ")";
  const std::pair<std::string, std::string> refused[] = {
      {cases, "The statement is longer than 65536 bytes; send values as params"},
      {wide, "The statement has more than 4096 tokens; send values as params"},
      {"INSERT INTO w(v) SELECT CASE WHEN printf('%.*c',400000,'a') LIKE '%'||printf('%.*c',30000,'a')||'b' THEN 'm' "
       "ELSE 'n' END",
       "LIKE or GLOB pattern too complex"},
  };
  for (const auto& [sql, message] : refused) {
    SCOPED_TRACE(sql.substr(0, 80));
    Answer a = call(e.http(), "execute", sql);
    EXPECT_EQ(a.http, 400) << a.text.substr(0, 300);
    EXPECT_EQ(a.body.value("message", ""), message);
  }
  // Each write of an apply is bounded alike: the refused one fails alone.
  json apply = {
      {"action", "apply"},
      {"api_key", kKey},
      {"writes",
       json::array({{{"id", "a-1"}, {"sql", "INSERT INTO w(v) VALUES ('a-1')"}, {"params", json::array()}},
                    {{"id", "a-2"}, {"sql", cases}, {"params", json::array()}},
                    {{"id", "a-3"}, {"sql", wide}, {"params", json::array()}},
                    {{"id", "a-4"}, {"sql", "INSERT INTO w(v) VALUES ('a-4')"}, {"params", json::array()}}})}};
  Answer applied = post_raw(e.http(), apply.dump(), kKey.c_str());
  ASSERT_EQ(applied.http, 200) << applied.text.substr(0, 300);
  const std::pair<std::string, std::string> outcomes[] = {
      {"applied", ""},
      {"error", "The statement is longer than 65536 bytes; send values as params"},
      {"error", "The statement has more than 4096 tokens; send values as params"},
      {"applied", ""},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(applied.body["results"][i]["status"], outcomes[i].first) << i;
    if (!outcomes[i].second.empty()) {
      EXPECT_EQ(applied.body["results"][i]["message"], outcomes[i].second) << i;
    }
  }
  ASSERT_EQ(call(e.http(), "execute", "DELETE FROM w").body["status"], "success");
  // What terminals send still runs: a LIKE of a few words, a long value as a param.
  EXPECT_EQ(call(e.http(), "execute", "INSERT INTO w(v) VALUES (?)", {std::string(8 << 20, 'v')}).body["status"],
            "success");
  EXPECT_EQ(
      call(e.http(), "query", "SELECT count(*) AS n FROM w WHERE v LIKE '%vvvv%Staging Bin%'").body["data"][0]["n"], 0);
  EXPECT_EQ(call(e.http(), "query", "SELECT count(*) AS n FROM w").body["data"][0]["n"], 1);
}

TEST(CloudExecutable, RefusesUnsafeOrIncompleteStarts) {
  TempDir dir;
  const std::string log = (dir / "err.log").string();
  struct Case {
    std::vector<std::string> env;
    std::string message;
  };
  const Case cases[] = {
      {{"CORVANE_CLOUD_LISTEN=127.0.0.1:0"}, "No API key configured"},
      {{"CORVANE_CLOUD_API_KEY=k", "CORVANE_CLOUD_LISTEN=0.0.0.0:0"}, "Refusing plain HTTP on 0.0.0.0"},
      {{"CORVANE_CLOUD_API_KEY=k", "CORVANE_CLOUD_LISTEN=127.0.0.1:0",
        "CORVANE_CLOUD_DATABASE=" + (dir / "missing" / "dir" / "x.db").string()},
       "Cannot open database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fs::remove(log);
    Child p = spawn({kBinary}, c.env, log);
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_NE(test::read_text(log).find(c.message), std::string::npos) << test::read_text(log);
  }
  Child help = spawn({kBinary, "--help"}, {}, log);
  std::string first = help.read_line();
  EXPECT_EQ(help.wait_exit(), 0);
  EXPECT_EQ(first, "Usage: corvane-cloud [--config FILE]");
  // The key never reaches the log, whatever happens.
  Child bad = spawn({kBinary}, {"CORVANE_CLOUD_API_KEY=" + kKey, "CORVANE_CLOUD_LISTEN=0.0.0.0:0"}, log);
  bad.wait_exit();
  EXPECT_EQ(test::read_text(log).find(kKey), std::string::npos);
}

// ---- MariaDB ----------------------------------------------------------------

// A private MariaDB server in a temporary folder, for one test.
class CloudMariaDb : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string fault = mariadb_.start();
    ASSERT_TRUE(fault.empty()) << fault;
  }
  std::string tcp_address() const { return mariadb_.address(); }
  std::string socket_address() const { return mariadb_.socket_address(); }

  TempDir dir;
  test::PrivateMariaDb mariadb_{dir.path()};
};

TEST_F(CloudMariaDb, RunsEveryTerminalStatementForm) {
  Endpoint e(tcp_address());
  ASSERT_TRUE(e.server);
  EXPECT_EQ(call(e.http(), "ping", "").body["status"], "success");
  run_terminal_statements(e.http());
}

TEST_F(CloudMariaDb, KeepsTypesTextAndLargeTemplatesOverTheSocket) {
  Endpoint e(socket_address());
  ASSERT_TRUE(e.server);
  ASSERT_EQ(
      call(e.http(), "execute",
           "CREATE TABLE t (i INT, d DECIMAL(12,2), s VARCHAR(10), n TEXT, ts DATETIME DEFAULT CURRENT_TIMESTAMP)",
           json::object())
          .body["status"],
      "success");
  ASSERT_EQ(call(e.http(), "execute", "INSERT INTO t (i, d, s, n) VALUES (?, ?, ?, ?)", {42, 99.95, "007", nullptr})
                .body["status"],
            "success");
  Answer a = call(e.http(), "query", "SELECT i, d, s, n FROM t");
  EXPECT_EQ(a.text, R"({"status":"success","data":[{"i":42,"d":99.95,"s":"007","n":null}]})");
  // CURRENT_TIMESTAMP is UTC, as terminals read it.
  Answer ts = call(e.http(), "query", "SELECT ts FROM t");
  const std::string stamp = ts.body["data"][0]["ts"];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char hour[16];
  std::strftime(hour, sizeof hour, "%Y-%m-%d", &tm);
  EXPECT_EQ(stamp.substr(0, 10), hour);
  // Names differing in case stay distinct, and non-ASCII text survives.
  ASSERT_EQ(call(e.http(), "execute", "CREATE TABLE Users (id VARCHAR(255) PRIMARY KEY, username VARCHAR(255) UNIQUE)",
                 json::object())
                .body["status"],
            "success");
  EXPECT_EQ(call(e.http(), "execute", "INSERT INTO Users VALUES (?, ?)", {"u-1", "Zoë ≥ 5 😀"}).body["status"],
            "success");
  EXPECT_EQ(call(e.http(), "execute", "INSERT INTO Users VALUES (?, ?)", {"u-2", "zoë ≥ 5 😀"}).body["status"],
            "success");
  EXPECT_EQ(
      call(e.http(), "query", "SELECT username FROM Users WHERE id = :id", {{"id", "u-1"}}).body["data"][0]["username"],
      "Zoë ≥ 5 😀");
  check_large_template_round_trip(e.http());
}

TEST_F(CloudMariaDb, RefusesWhatTheTerminalMustNotRun) {
  Endpoint e(tcp_address());
  ASSERT_TRUE(e.server);
  ASSERT_EQ(
      call(e.http(), "execute", "CREATE TABLE Users (id VARCHAR(255) PRIMARY KEY)", json::object()).body["status"],
      "success");
  const std::pair<std::string, std::string> cases[] = {
      {"INSERT INTO Users VALUES ('a'); DROP TABLE Users", "Only one statement per request is allowed"},
      {"SELECT * FROM Users INTO OUTFILE '/tmp/users.txt'", "Statement not allowed: OUTFILE"},
      {"SET GLOBAL max_connections = 1", "Statement not allowed: SET"},
      {"INSERT INTO ScanQueue (id, status) VALUES ('sq-1', 'QUEUED')", "ScanQueue"},
      // A quoted name is the same function to MariaDB.
      {"SELECT `LOAD_FILE`('/etc/passwd')", "Statement not allowed: LOAD_FILE"},
      {"SELECT \"load_file\"('/etc/passwd')", "Statement not allowed: LOAD_FILE"},
      // `1E--` is a number and then a comment to MariaDB.
      {"SELECT 1E-- '\nLOAD_FILE('/etc/passwd') -- '", "Statement not allowed: LOAD_FILE"},
  };
  for (const auto& [sql, message] : cases) {
    SCOPED_TRACE(sql);
    Answer a = call(e.http(), "execute", sql);
    EXPECT_EQ(a.body["status"], "error");
    EXPECT_NE(a.body.value("message", "").find(message), std::string::npos) << a.text;
  }
  EXPECT_EQ(call(e.http(), "query", "SELECT count(*) AS n FROM Users").body["data"][0]["n"], 0);
  Answer wrong = post_raw(e.http(), request("ping", "", nullptr).dump(), "not-the-key");
  EXPECT_EQ(wrong.http, 401);
}

TEST_F(CloudMariaDb, StopsAStatementAtItsDeadline) {
  BackendOptions options;
  options.statement_timeout_ms = 1000;
  Endpoint e(tcp_address(), {}, options);
  ASSERT_TRUE(e.server);
  Answer a = call(e.http(), "query", "SELECT SLEEP(20) AS s");
  EXPECT_EQ(a.body["status"], "error") << a.text;
  EXPECT_EQ(a.body.value("message", ""), "The statement ran longer than 1000 ms and was stopped") << a.text;
  EXPECT_EQ(call(e.http(), "query", "SELECT 1 AS one").body["data"][0]["one"], 1);
}

// An operation that never looks at its kill flag (a LIKE scanning a long
// text) outlives max_statement_time: the deadline still ends it, as an
// error and without the write, and the endpoint stops within seconds while
// one runs.
TEST_F(CloudMariaDb, TheDeadlineEndsAStatementThatIgnoresItsKill) {
  BackendOptions options;
  options.statement_timeout_ms = 1000;
  auto e = std::make_unique<Endpoint>(tcp_address(), Config{}, options);
  ASSERT_TRUE(e->server);
  ASSERT_EQ(call(e->http(), "execute", "CREATE TABLE w (v TEXT)", json::object()).body["status"], "success");
  const std::string slow =
      "INSERT INTO w(v) SELECT CASE WHEN REPEAT('a',200000) LIKE CONCAT('%',REPEAT('a',20000),'b') THEN 'm' ELSE 'n' "
      "END";
  for (const char* action : {"execute", "apply"}) {
    SCOPED_TRACE(action);
    const auto start = std::chrono::steady_clock::now();
    Answer a;
    if (std::string(action) == "execute") {
      a = call(e->http(), "execute", slow, json::object());
      EXPECT_EQ(a.body.value("message", ""), "The statement ran longer than 1000 ms and was stopped") << a.text;
    } else {
      json req = {
          {"action", "apply"},
          {"api_key", kKey},
          {"writes",
           json::array({{{"id", "w-slow"}, {"sql", slow}, {"params", json::array()}},
                        {{"id", "w-next"}, {"sql", "INSERT INTO w(v) VALUES ('next')"}, {"params", json::array()}}})}};
      a = post_raw(e->http(), req.dump(), kKey.c_str());
      ASSERT_EQ(a.http, 200) << a.text;
      EXPECT_EQ(a.body["results"][0]["status"], "error") << a.text;
      EXPECT_EQ(a.body["results"][0]["message"], "The statement ran longer than 1000 ms and was stopped");
      EXPECT_EQ(a.body["results"][1]["status"], "applied") << a.text;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  }
  EXPECT_EQ(call(e->http(), "query", "SELECT v FROM w").text, R"({"status":"success","data":[{"v":"next"}]})");
  std::thread runaway([&] {
    httplib::Client c("127.0.0.1", e->server->port());
    c.set_read_timeout(60);
    (void)post_raw(c, request("execute", slow, json::object()).dump(), kKey.c_str());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  e->backend->shutdown();
  e.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  runaway.join();
}

}  // namespace
}  // namespace corvane::cloud
