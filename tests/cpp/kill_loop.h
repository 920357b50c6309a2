// Kill -9 loops shared by the durability tests (a few cycles) and
// bench/durability (a thousand): child processes, a private MariaDB server,
// and the endpoint loop, which speaks only the endpoint's HTTP protocol.
//
// Nothing here uses GoogleTest: faults come back as text in the figures, so
// the benchmark can count them and a test can print them.
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_ports.h"

extern char** environ;

namespace corvane::test {

namespace kill_loop_fs = std::filesystem;

// A started program; killed with SIGKILL and reaped when it goes out of scope.
struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept : pid(std::exchange(o.pid, -1)), out(std::exchange(o.out, -1)) {}
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      kill_hard();
      pid = std::exchange(o.pid, -1);
      out = std::exchange(o.out, -1);
    }
    return *this;
  }
  ~Child() { kill_hard(); }
  void kill_hard() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int st = 0;
      waitpid(pid, &st, 0);
      pid = -1;
    }
    if (out >= 0) ::close(out);
    out = -1;
  }
  int wait_exit() {
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // One line of standard output without its line feed; empty at the end.
  std::string read_line() {
    std::string line;
    char ch;
    while (::read(out, &ch, 1) == 1 && ch != '\n') line += ch;
    return line;
  }
};

// Starts a program with extra environment variables (no inherited
// CORVANE_CLOUD_ ones); its standard output comes back through a pipe, its
// standard error is appended to `err_file`.
inline Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_add,
                   const std::string& err_file) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("CORVANE_CLOUD_", 0) != 0) env_strings.emplace_back(*e);
  }
  for (const auto& e : env_add) env_strings.push_back(e);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  int fds[2];
  Child c;
  if (pipe2(fds, O_CLOEXEC) != 0) return c;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const int rc = posix_spawn(&c.pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) c.pid = -1;
  c.out = fds[0];
  return c;
}

inline std::string read_text(const kill_loop_fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string find_program(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    const kill_loop_fs::path p = kill_loop_fs::path(dir) / name;
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// `PRAGMA integrity_check` on a SQLite file through its own connection
// (read-only, so it can run beside a live writer): "ok" or what it found.
inline std::string sqlite_integrity(const kill_loop_fs::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string e = db ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_close(db);
    return e;
  }
  sqlite3_busy_timeout(db, 10000);
  std::string answer;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) != SQLITE_OK) {
    answer = sqlite3_errmsg(db);
  } else {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      if (!answer.empty()) answer += "; ";
      answer += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    if (rc != SQLITE_DONE) answer += std::string(answer.empty() ? "" : "; ") + sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return answer;
}

// A private MariaDB server in `dir` on its own socket and loopback port, with
// a `corvane` database and user. start() answers an empty text or the fault.
class PrivateMariaDb {
 public:
  explicit PrivateMariaDb(kill_loop_fs::path dir) : dir_(std::move(dir)) {}
  ~PrivateMariaDb() { stop(); }
  PrivateMariaDb(const PrivateMariaDb&) = delete;
  PrivateMariaDb& operator=(const PrivateMariaDb&) = delete;

  std::string start() {
    const std::string install = find_program("mariadb-install-db");
    const std::string server = find_program("mariadbd");
    client_ = find_program("mariadb");
    if (install.empty() || server.empty() || client_.empty())
      return "mariadb-server is not installed (scripts/install-deps installs it)";
    socket_ = (dir_ / "mysqld.sock").string();
    port_ = free_loopback_port();
    log_ = (dir_ / "mariadb.log").string();
    const std::string data = (dir_ / "data").string();
    // Bootstrap names its temporary tables after the process: each server
    // keeps its own temporary folder so side-by-side ones cannot collide.
    const std::string tmp = (dir_ / "tmp").string();
    kill_loop_fs::create_directories(tmp);
    std::vector<std::string> install_args = {
        install,          "--no-defaults",  "--datadir=" + data, "--auth-root-authentication-method=normal",
        "--skip-test-db", "--tmpdir=" + tmp};
    std::vector<std::string> server_args = {server,
                                            "--no-defaults",
                                            "--datadir=" + data,
                                            "--tmpdir=" + tmp,
                                            "--socket=" + socket_,
                                            "--port=" + std::to_string(port_),
                                            "--bind-address=127.0.0.1",
                                            "--skip-log-bin",
                                            "--innodb-buffer-pool-size=32M",
                                            "--max-allowed-packet=64M",
                                            "--pid-file=" + (dir_ / "mariadb.pid").string()};
    if (geteuid() == 0) {
      install_args.insert(install_args.begin() + 2, "--user=root");
      server_args.insert(server_args.begin() + 2, "--user=root");
    }
    Child init = spawn(install_args, {}, log_);
    if (init.wait_exit() != 0) return "mariadb-install-db failed: " + read_text(log_);
    server_ = spawn(server_args, {}, log_);
    if (server_.pid <= 0) return "mariadbd did not start";
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      up = kill_loop_fs::exists(socket_);
    }
    if (!up) return "mariadbd did not open its socket: " + read_text(log_);
    std::string out;
    if (!root_sql("CREATE DATABASE corvane; CREATE USER 'corvane'@'%' IDENTIFIED BY 'p@ss:w/rd'; "
                  "CREATE USER 'corvane'@'localhost' IDENTIFIED BY 'p@ss:w/rd'; "
                  "GRANT ALL ON corvane.* TO 'corvane'@'%'; GRANT ALL ON corvane.* TO 'corvane'@'localhost';",
                  out))
      return "cannot set up the database: " + out;
    return {};
  }

  void stop() {
    if (server_.pid > 0) {
      ::kill(server_.pid, SIGTERM);
      server_.wait_exit();
    }
  }

  std::string address() const {
    return "mariadb://corvane:p%40ss%3Aw%2Frd@127.0.0.1:" + std::to_string(port_) + "/corvane";
  }
  std::string socket_address() const { return "mariadb://corvane:p%40ss%3Aw%2Frd@localhost/corvane?socket=" + socket_; }

  // Runs statements as root through the command-line client; `out` gets
  // what it printed (tab-separated rows) or its errors.
  bool root_sql(const std::string& sql, std::string& out) {
    const std::string err = (dir_ / "client.err").string();
    kill_loop_fs::remove(err);
    Child c = spawn({client_, "--no-defaults", "-S", socket_, "-u", "root", "-N", "-B", "-e", sql}, {}, err);
    out.clear();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(c.out, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    const bool ok = c.wait_exit() == 0;
    if (!ok) out += read_text(err);
    return ok;
  }

  // CHECK TABLE on each named table of the `corvane` database: "ok" or what it said.
  std::string check_tables(const std::vector<std::string>& tables) {
    std::string list;
    for (const auto& t : tables) list += (list.empty() ? "corvane." : ", corvane.") + t;
    std::string out;
    if (!root_sql("CHECK TABLE " + list + " EXTENDED", out)) return out;
    // Rows: Table, Op, Msg_type, Msg_text; every table ends with status OK.
    int ok_rows = 0;
    std::string problems;
    std::stringstream ss(out);
    for (std::string line; std::getline(ss, line);) {
      if (line.find("\tstatus\tOK") != std::string::npos)
        ++ok_rows;
      else if (!line.empty())
        problems += line + "; ";
    }
    if (ok_rows == static_cast<int>(tables.size()) && problems.empty()) return "ok";
    return out;
  }

 private:
  kill_loop_fs::path dir_;
  Child server_;
  std::string client_, socket_, log_;
  int port_ = 0;
};

// What a run of kill cycles found.
struct LoopFigures {
  long cycles = 0;                  // kills done
  long acknowledged = 0;            // writes answered as done before the kill
  long integrity_failures = 0;      // checks that did not say "ok"
  long lost = 0;                    // acknowledged writes missing after the restart
  long failed_restarts = 0;         // starts after a kill that did not answer
  std::vector<std::string> faults;  // what was seen, first ones only

  void fault(const std::string& text) {
    if (faults.size() < 20) faults.push_back(text);
  }
};

// corvane-cloud killed with SIGKILL while several keep-alive clients write
// through it. Each client alternates an INSERT of its own row and an UPDATE
// of its own counter; only answered writes count as acknowledged. After each
// kill the endpoint is started again on the same store and must show every
// acknowledged row, a counter no lower than its acknowledged increments (and
// no higher than those attempted), and a store that passes its integrity check.
class CloudKillLoop {
 public:
  struct Options {
    std::string binary;                 // corvane-cloud
    std::string database;               // CORVANE_CLOUD_DATABASE: SQLite file or mariadb:// address
    kill_loop_fs::path sqlite_file;     // the same file, for its integrity check; empty for MariaDB
    PrivateMariaDb* mariadb = nullptr;  // for CHECK TABLE; null for SQLite
    kill_loop_fs::path dir;             // for the server's log
    std::string key = "kill-loop-key-0123456789abcdef";
    int clients = 4;
    int min_ms = 80, max_ms = 400;  // the kill comes this long after the writers start
    unsigned seed = 1;
  };

  explicit CloudKillLoop(Options o)
      : o_(std::move(o)), rng_(o_.seed), attempted_(o_.clients, 0), acked_(o_.clients, 0) {}

  // One kill cycle: starts the endpoint, checks what the previous cycle left
  // (or creates the tables), writes until the kill. False when the endpoint
  // could not be started or set up at all (the fault is in the figures).
  bool cycle(LoopFigures& f) {
    Server s;
    if (!start(s, f)) return false;
    if (cycle_ == 0) {
      if (!setup(s, f)) return false;
    } else {
      verify(s, f);
    }
    write_until_killed(s, f);
    ++cycle_;
    ++f.cycles;
    return true;
  }

  // The start after the last kill, with its checks.
  bool finish(LoopFigures& f) {
    Server s;
    if (!start(s, f)) return false;
    if (cycle_ > 0) verify(s, f);
    return true;
  }

 private:
  struct Server {
    Child child;
    int port = 0;
  };

  struct Round {  // one cycle's writes, per client
    std::vector<std::set<long>> acked_rows, tried_rows;
  };

  static nlohmann::json body(const std::string& key, const std::string& action, const std::string& sql,
                             const nlohmann::json& params) {
    return {{"action", action}, {"sql", sql}, {"params", params}, {"api_key", key}};
  }

  // One request; the answer's JSON or null when there was no complete answer.
  nlohmann::json post(httplib::Client& c, const std::string& action, const std::string& sql,
                      const nlohmann::json& params) const {
    auto r = c.Post("/api.php", {{"X-API-KEY", o_.key}}, body(o_.key, action, sql, params).dump(), "application/json");
    if (!r) return nullptr;
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    return j.is_discarded() ? nlohmann::json(nullptr) : j;
  }

  static long as_long(const nlohmann::json& v) {
    if (v.is_number_integer()) return v.get<long>();
    if (v.is_string()) return std::stol(v.get<std::string>());
    return -1;
  }

  bool start(Server& s, LoopFigures& f) {
    const std::string log = (o_.dir / "cloud.log").string();
    s.child = spawn({o_.binary},
                    {"CORVANE_CLOUD_API_KEY=" + o_.key, "CORVANE_CLOUD_DATABASE=" + o_.database,
                     "CORVANE_CLOUD_LISTEN=127.0.0.1:0"},
                    log);
    const std::string line = s.child.read_line();
    if (line.rfind("listening on http://127.0.0.1:", 0) != 0) {
      ++f.failed_restarts;
      f.fault("cycle " + std::to_string(cycle_) + ": the endpoint did not start: " + line + " " + read_text(log));
      return false;
    }
    s.port = std::stoi(line.substr(line.rfind(':') + 1));
    return true;
  }

  bool setup(Server& s, LoopFigures& f) {
    httplib::Client c("127.0.0.1", s.port);
    const std::pair<std::string, nlohmann::json> steps[] = {
        {"CREATE TABLE IF NOT EXISTS KillLoop (id VARCHAR(255) PRIMARY KEY, kill_round INT, client INT, seq INT)",
         nlohmann::json::array()},
        {"CREATE TABLE IF NOT EXISTS KillCounters (client INT PRIMARY KEY, n INT)", nlohmann::json::array()},
    };
    for (const auto& [sql, params] : steps) {
      auto a = post(c, "execute", sql, params);
      if (a.is_null() || a.value("status", "") != "success") {
        f.fault("set-up failed: " + a.dump());
        return false;
      }
    }
    for (int k = 0; k < o_.clients; ++k) {
      auto a = post(c, "execute", "INSERT IGNORE INTO KillCounters (client, n) VALUES (?, 0)", {k});
      if (a.is_null() || a.value("status", "") != "success") {
        f.fault("set-up failed: " + a.dump());
        return false;
      }
    }
    return true;
  }

  void verify(Server& s, LoopFigures& f) {
    const std::string at = "after kill " + std::to_string(cycle_) + ": ";
    httplib::Client c("127.0.0.1", s.port);
    c.set_read_timeout(30);
    if (!o_.sqlite_file.empty()) {
      const std::string check = sqlite_integrity(o_.sqlite_file);
      if (check != "ok") {
        ++f.integrity_failures;
        f.fault(at + "integrity_check: " + check);
      }
    } else if (o_.mariadb) {
      const std::string check = o_.mariadb->check_tables({"KillLoop", "KillCounters"});
      if (check != "ok") {
        ++f.integrity_failures;
        f.fault(at + "CHECK TABLE: " + check);
      }
    }
    const long last = cycle_ - 1;
    auto rows = post(c, "query", "SELECT client, seq FROM KillLoop WHERE kill_round = ?", {last});
    if (rows.is_null() || rows.value("status", "") != "success") {
      ++f.integrity_failures;
      f.fault(at + "rows cannot be read: " + rows.dump());
      return;
    }
    std::vector<std::set<long>> stored(o_.clients);
    for (const auto& r : rows["data"]) {
      const long k = as_long(r["client"]);
      if (k >= 0 && k < o_.clients) stored[k].insert(as_long(r["seq"]));
    }
    for (int k = 0; k < o_.clients; ++k) {
      for (long seq : round_.acked_rows[k]) {
        if (!stored[k].count(seq)) {
          ++f.lost;
          f.fault(at + "acknowledged row c" + std::to_string(last) + "-" + std::to_string(k) + "-" +
                  std::to_string(seq) + " is missing");
        }
      }
      for (long seq : stored[k]) {
        if (!round_.tried_rows[k].count(seq)) f.fault(at + "a row nobody wrote: seq " + std::to_string(seq));
      }
    }
    auto counters = post(c, "query", "SELECT client, n FROM KillCounters", nlohmann::json::array());
    if (counters.is_null() || counters.value("status", "") != "success") {
      ++f.integrity_failures;
      f.fault(at + "counters cannot be read: " + counters.dump());
      return;
    }
    for (const auto& r : counters["data"]) {
      const long k = as_long(r["client"]);
      if (k < 0 || k >= o_.clients) continue;
      const long n = as_long(r["n"]);
      if (n < acked_[k]) {
        f.lost += acked_[k] - n;
        f.fault(at + "counter " + std::to_string(k) + " is " + std::to_string(n) + " after " +
                std::to_string(acked_[k]) + " acknowledged increments");
      } else if (n > attempted_[k]) {
        f.fault(at + "counter " + std::to_string(k) + " is " + std::to_string(n) + " after only " +
                std::to_string(attempted_[k]) + " attempted increments");
      }
      // What the dead server applied without answering is now the base.
      acked_[k] = attempted_[k] = n;
    }
    // The rows are checked once; removing them keeps the store (and its
    // integrity check) small over a thousand cycles.
    auto del = post(c, "execute", "DELETE FROM KillLoop WHERE kill_round = ?", {last});
    if (del.is_null() || del.value("status", "") != "success") f.fault(at + "clean-up failed: " + del.dump());
  }

  void write_until_killed(Server& s, LoopFigures& f) {
    round_ = Round{std::vector<std::set<long>>(o_.clients), std::vector<std::set<long>>(o_.clients)};
    std::vector<long> acked_incr(o_.clients, 0), tried_incr(o_.clients, 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> writers;
    for (int k = 0; k < o_.clients; ++k) {
      writers.emplace_back([&, k] {
        httplib::Client c("127.0.0.1", s.port);
        c.set_keep_alive(true);
        c.set_connection_timeout(5);
        c.set_read_timeout(10);
        ++ready;
        for (long seq = 0;; ++seq) {
          nlohmann::json a;
          if (seq % 2 == 0) {
            round_.tried_rows[k].insert(seq);
            a = post(
                c, "execute", "INSERT INTO KillLoop (id, kill_round, client, seq) VALUES (?, ?, ?, ?)",
                {"c" + std::to_string(cycle_) + "-" + std::to_string(k) + "-" + std::to_string(seq), cycle_, k, seq});
            if (a.is_null()) break;
            if (a.value("status", "") == "success") round_.acked_rows[k].insert(seq);
          } else {
            ++tried_incr[k];
            a = post(c, "execute", "UPDATE KillCounters SET n = n + 1 WHERE client = ?", {k});
            if (a.is_null()) break;
            if (a.value("status", "") == "success") ++acked_incr[k];
          }
          if (a.value("status", "") != "success") {
            // Any refusal under load is a fault of its own; the writer stops.
            std::lock_guard<std::mutex> g(fault_mutex_);
            f.fault("cycle " + std::to_string(cycle_) + ": a write was refused: " + a.dump());
            break;
          }
        }
      });
    }
    while (ready.load() < o_.clients) std::this_thread::yield();
    std::uniform_int_distribution<int> delay(o_.min_ms, o_.max_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng_)));
    s.child.kill_hard();
    for (auto& w : writers) w.join();
    for (int k = 0; k < o_.clients; ++k) {
      acked_[k] += acked_incr[k];
      attempted_[k] += tried_incr[k];
      f.acknowledged += static_cast<long>(round_.acked_rows[k].size()) + acked_incr[k];
    }
  }

  Options o_;
  std::mt19937 rng_;
  long cycle_ = 0;
  std::vector<long> attempted_, acked_;  // counter increments, over all cycles
  Round round_;
  std::mutex fault_mutex_;
};

}  // namespace corvane::test
