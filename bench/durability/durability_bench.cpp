// Kill -9 loops at length: prints cycles, integrity failures and lost
// acknowledged writes for the terminal's store and for corvane-cloud on
// SQLite and on MariaDB. Not a test; the test command runs 20 cycles of the
// same loops (durability_cloud_test, e2e.durability).
//
//   durability_bench [store|cloud-sqlite|cloud-mariadb|all] [--cycles N] [--seed S]
//
// store: the store facility the page's __SHELL__.sql calls (SqlRegistry on
// warehouse.db, one thread, as the bridge runs it) in a child process that
// reports each answered INSERT on its standard output; the child is killed at
// a random moment and the next one opens (and recovers) the same file, which
// is checked beside it before it writes again.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kill_loop.h"
#include "store/store.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace corvane::test;
using Clock = std::chrono::steady_clock;

namespace {

const char kDb[] = "sqlite:warehouse.db";

// The child: opens the store as the terminal does, then inserts until killed.
int store_child(const fs::path& dir, long cycle) {
  corvane::store::SqlRegistry reg(dir, {{kDb, {corvane::store::initial_migration()}}});
  if (auto l = reg.load(kDb); !l) {
    std::fprintf(stderr, "load: %s\n", l.error().c_str());
    return 1;
  }
  auto made = reg.execute(kDb,
                          "CREATE TABLE IF NOT EXISTS Locations (id TEXT PRIMARY KEY, company_id TEXT, description "
                          "TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
                          nlohmann::json::array());
  if (!made) {
    std::fprintf(stderr, "create: %s\n", made.error().c_str());
    return 1;
  }
  const std::string ready = "ready\n";
  if (::write(1, ready.data(), ready.size()) < 0) return 1;
  // The parent checks the file first: a reader beside the first writes would
  // hold back the checkpoint, and the log would grow from cycle to cycle.
  while (!fs::exists(dir / "go")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (long seq = 0;; ++seq) {
    auto r = reg.execute(kDb, "INSERT INTO Locations (id, description) VALUES ($1, $2)",
                         {"k" + std::to_string(cycle) + "-" + std::to_string(seq), "kill loop"});
    if (!r) {
      std::fprintf(stderr, "insert: %s\n", r.error().c_str());
      return 1;
    }
    // The answer reaches the parent only once the store has returned it.
    const std::string line = "ack " + std::to_string(seq) + "\n";
    if (::write(1, line.data(), line.size()) < 0) return 1;
  }
}

std::set<long> stored_seqs(const fs::path& file, long cycle, std::string& error) {
  std::set<long> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* st = nullptr;
  const std::string prefix = "k" + std::to_string(cycle) + "-";
  if (sqlite3_prepare_v2(db, "SELECT substr(id, ?2) FROM Locations WHERE id LIKE ?1", -1, &st, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
  } else {
    const std::string like = prefix + "%";
    sqlite3_bind_text(st, 1, like.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 2, static_cast<int>(prefix.size()) + 1);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
      out.insert(std::atol(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))));
    if (rc != SQLITE_DONE) error = sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

LoopFigures store_loop(const std::string& self, long cycles, unsigned seed) {
  TempDir dir("durability-store");
  const fs::path file = dir / "warehouse.db";
  const std::string log = (dir / "child.log").string();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay(5, 150);
  LoopFigures f;
  std::set<long> acked;  // of the cycle before
  for (long c = 0; c <= cycles; ++c) {
    Child child = spawn({self, "--store-child", dir.path().string(), std::to_string(c)}, {}, log);
    if (child.read_line() != "ready") {
      ++f.failed_restarts;
      f.fault("start " + std::to_string(c) + ": the store did not open: " + read_text(log));
      break;
    }
    if (c > 0) {
      // The new child has opened (and recovered) the file; a second reader checks it beside it.
      const std::string check = sqlite_integrity(file);
      if (check != "ok") {
        ++f.integrity_failures;
        f.fault("after kill " + std::to_string(c) + ": " + check);
      }
      std::string error;
      const std::set<long> stored = stored_seqs(file, c - 1, error);
      if (!error.empty()) f.fault("after kill " + std::to_string(c) + ": " + error);
      for (long s : acked)
        if (!stored.count(s)) {
          ++f.lost;
          f.fault("after kill " + std::to_string(c) + ": acknowledged k" + std::to_string(c - 1) + "-" +
                  std::to_string(s) + " is missing");
        }
      // One writer: what is stored is a prefix of what was written.
      if (!stored.empty() && *stored.rbegin() != static_cast<long>(stored.size()) - 1)
        f.fault("after kill " + std::to_string(c) + ": a gap among the stored writes");
    }
    if (c == cycles) break;
    acked.clear();
    std::ofstream(dir / "go").put('\n');
    std::mutex m;
    std::thread reader([&] {
      for (std::string line; !(line = child.read_line()).empty();) {
        if (line.rfind("ack ", 0) == 0) {
          std::lock_guard<std::mutex> g(m);
          acked.insert(std::atol(line.c_str() + 4));
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
    ::kill(child.pid, SIGKILL);
    reader.join();  // every answer written before the kill is read from the pipe
    child.kill_hard();
    fs::remove(dir / "go");
    f.acknowledged += static_cast<long>(acked.size());
    ++f.cycles;
  }
  return f;
}

LoopFigures cloud_loop(bool mariadb, long cycles, unsigned seed) {
  TempDir dir(mariadb ? "durability-cloud-mariadb" : "durability-cloud");
  std::unique_ptr<PrivateMariaDb> db;
  CloudKillLoop::Options o;
  o.binary = std::string(CORVANE_BINARY_DIR) + "/corvane-cloud";
  o.dir = dir.path();
  o.clients = 6;
  o.min_ms = 30;
  o.max_ms = 250;
  o.seed = seed;
  LoopFigures f;
  if (mariadb) {
    db = std::make_unique<PrivateMariaDb>(dir.path());
    if (auto e = db->start(); !e.empty()) {
      f.fault(e);
      return f;
    }
    o.database = db->address();
    o.mariadb = db.get();
  } else {
    o.sqlite_file = dir / "cloud.db";
    o.database = o.sqlite_file.string();
  }
  CloudKillLoop loop(o);
  for (long c = 0; c < cycles; ++c)
    if (!loop.cycle(f)) return f;
  loop.finish(f);
  return f;
}

void print(const char* what, const LoopFigures& f, double seconds) {
  std::printf("%-14s cycles %5ld  acknowledged writes %8ld  integrity failures %ld  lost acknowledged writes %ld", what,
              f.cycles, f.acknowledged, f.integrity_failures, f.lost);
  if (f.failed_restarts) std::printf("  failed restarts %ld", f.failed_restarts);
  std::printf("  (%.0f s, %.2f cycles/s)\n", seconds, seconds > 0 ? f.cycles / seconds : 0.0);
  for (const auto& x : f.faults) std::printf("    %s\n", x.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--store-child") == 0) return store_child(argv[2], std::atol(argv[3]));
  std::string which = "all";
  long cycles = 1000;
  unsigned seed = std::random_device{}();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--cycles" && i + 1 < argc)
      cycles = std::atol(argv[++i]);
    else if (a == "--seed" && i + 1 < argc)
      seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    else if (a == "store" || a == "cloud-sqlite" || a == "cloud-mariadb" || a == "all")
      which = a;
    else {
      std::fprintf(stderr, "usage: %s [store|cloud-sqlite|cloud-mariadb|all] [--cycles N] [--seed S]\n", argv[0]);
      return 2;
    }
  }
  std::error_code ec;
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  std::printf("kill -9 loops, seed %u\n", seed);
  bool clean = true;
  auto run = [&](const char* name, auto fn) {
    const auto t0 = Clock::now();
    LoopFigures f = fn();
    print(name, f, std::chrono::duration<double>(Clock::now() - t0).count());
    clean = clean && f.integrity_failures == 0 && f.lost == 0 && f.failed_restarts == 0 && f.faults.empty();
  };
  if (which == "store" || which == "all") run("store", [&] { return store_loop(self, cycles, seed); });
  if (which == "cloud-sqlite" || which == "all") run("cloud sqlite", [&] { return cloud_loop(false, cycles, seed); });
  if (which == "cloud-mariadb" || which == "all") run("cloud mariadb", [&] { return cloud_loop(true, cycles, seed); });
  return clean ? 0 : 1;
}
