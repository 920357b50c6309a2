// SQLite backend: one file in WAL mode with synchronous=NORMAL.
//
// Reads run in parallel on a pool of query-only connections. Writes go to a
// single writer connection that commits whatever has queued up in one transaction
// (group commit), each statement inside its own savepoint so one failure
// leaves its neighbours intact. A write is answered only after its COMMIT.
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "cloud/backend.h"

namespace corvane::cloud {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Set while the writer runs its own BEGIN/SAVEPOINT/COMMIT, which the
// authorizer refuses to statements from terminals (a transaction left open
// by one request would stall every other writer).
thread_local bool t_internal_control = false;

struct AuthContext {
  std::string denied;  // why the last statement was refused
};

bool read_only_pragma(std::string_view name, const char* arg) {
  static constexpr std::string_view kWithTable[] = {"table_info", "table_xinfo", "index_list",
                                                    "index_info", "index_xinfo", "foreign_key_list"};
  static constexpr std::string_view kPlain[] = {"user_version",   "schema_version", "page_count",     "page_size",
                                                "freelist_count", "data_version",   "quick_check",    "integrity_check",
                                                "journal_mode",   "encoding",       "compile_options"};
  for (auto n : kWithTable)
    if (name == n) return true;
  if (arg != nullptr) return false;
  for (auto n : kPlain)
    if (name == n) return true;
  return false;
}

int authorize(void* user, int action, const char* a1, const char* a2, const char*, const char*) {
  auto* ctx = static_cast<AuthContext*>(user);
  switch (action) {
    case SQLITE_ATTACH: ctx->denied = "ATTACH is not allowed"; return SQLITE_DENY;
    case SQLITE_DETACH: ctx->denied = "DETACH is not allowed"; return SQLITE_DENY;
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      if (t_internal_control) return SQLITE_OK;
      ctx->denied = "Transaction control is not allowed; each statement commits on its own";
      return SQLITE_DENY;
    case SQLITE_FUNCTION:
      if (a2 != nullptr && sqlite3_stricmp(a2, "load_extension") == 0) {
        ctx->denied = "load_extension is not allowed";
        return SQLITE_DENY;
      }
      return SQLITE_OK;
    case SQLITE_PRAGMA:
      if (a1 != nullptr && read_only_pragma(a1, a2)) return SQLITE_OK;
      ctx->denied = std::string("PRAGMA ") + (a1 ? a1 : "") + " is not allowed";
      return SQLITE_DENY;
    default: return SQLITE_OK;
  }
}

class Connection {
 public:
  ~Connection() {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    if (db_) sqlite3_close_v2(db_);
  }

  enum class Role { kWriter, kReader, kCheckpointer };

  static Result<std::unique_ptr<Connection>> open(const std::string& path, Role role) {
    auto c = std::unique_ptr<Connection>(new Connection());
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &c->db_, flags, nullptr) != SQLITE_OK) {
      std::string msg = c->db_ ? sqlite3_errmsg(c->db_) : "out of memory";
      return err("Cannot open database " + path + ": " + msg);
    }
    sqlite3_extended_result_codes(c->db_, 1);
    sqlite3_busy_timeout(c->db_, 5000);
    sqlite3_db_config(c->db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(c->db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(c->db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_limit(c->db_, SQLITE_LIMIT_ATTACHED, 0);
    // The writer never checkpoints on its own: a background thread does, so
    // no commit waits for the database file's fsync.
    const char* setup = role == Role::kWriter   ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA "
                                                  "wal_autocheckpoint=0; PRAGMA journal_size_limit=67108864;"
                        : role == Role::kReader ? "PRAGMA synchronous=NORMAL; PRAGMA query_only=1;"
                                                : "PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;";
    char* msg = nullptr;
    if (sqlite3_exec(c->db_, setup, nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string text = msg ? msg : "unknown error";
      sqlite3_free(msg);
      return err("Cannot prepare database " + path + ": " + text);
    }
    sqlite3_set_authorizer(c->db_, authorize, &c->auth_);
    return c;
  }

  Result<sqlite3_stmt*> prepare(const std::string& sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
    if (cache_.size() >= kCacheLimit) {
      for (auto& [text, stmt] : cache_) sqlite3_finalize(stmt);
      cache_.clear();
    }
    auth_.denied.clear();
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc =
        sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK) return err(error_text(rc));
    if (stmt == nullptr) return err("Empty statement");
    // The dialect layer already refuses a second statement; this is the engine's word on it.
    for (; tail && *tail; ++tail) {
      if (!std::isspace(static_cast<unsigned char>(*tail))) {
        sqlite3_finalize(stmt);
        return err("Only one statement per request is allowed");
      }
    }
    cache_.emplace(sql, stmt);
    return stmt;
  }

  Result<Outcome> run(const Statement& st, const std::vector<json>& values) {
    auto p = prepare(st.sql);
    if (!p) return p.take_error();
    return run_prepared(*p, values);
  }

  Result<Outcome> run_prepared(sqlite3_stmt* stmt, const std::vector<json>& values) {
    struct Reset {
      sqlite3_stmt* s;
      ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } reset{stmt};
    if (sqlite3_bind_parameter_count(stmt) != static_cast<int>(values.size()))
      return err("Statement expects " + std::to_string(sqlite3_bind_parameter_count(stmt)) + " values, got " +
                 std::to_string(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) {
      const int idx = static_cast<int>(i) + 1;
      const json& v = values[i];
      int rc = SQLITE_OK;
      if (v.is_null()) {
        rc = sqlite3_bind_null(stmt, idx);
      } else if (v.is_boolean()) {
        rc = sqlite3_bind_int(stmt, idx, v.get<bool>() ? 1 : 0);
      } else if (v.is_number_integer()) {
        rc = v.is_number_unsigned() ? sqlite3_bind_int64(stmt, idx, static_cast<sqlite3_int64>(v.get<std::uint64_t>()))
                                    : sqlite3_bind_int64(stmt, idx, v.get<std::int64_t>());
      } else if (v.is_number_float()) {
        rc = sqlite3_bind_double(stmt, idx, v.get<double>());
      } else if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        rc = sqlite3_bind_text64(stmt, idx, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
      } else {
        return err("Value " + std::to_string(idx) + " must be text, a number, a boolean or null");
      }
      if (rc != SQLITE_OK) return err(error_text(rc));
    }
    Outcome out;
    const int cols = sqlite3_column_count(stmt);
    for (;;) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return err(error_text(rc));
      ordered_json row = ordered_json::object();
      for (int c = 0; c < cols; ++c) {
        const char* name = sqlite3_column_name(stmt, c);
        switch (sqlite3_column_type(stmt, c)) {
          case SQLITE_INTEGER: row[name] = static_cast<std::int64_t>(sqlite3_column_int64(stmt, c)); break;
          case SQLITE_FLOAT: row[name] = sqlite3_column_double(stmt, c); break;
          case SQLITE_NULL: row[name] = nullptr; break;
          default: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
            row[name] = std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
          }
        }
      }
      out.rows.push_back(std::move(row));
    }
    out.affected_rows = sqlite3_stmt_readonly(stmt) ? 0 : sqlite3_changes64(db_);
    return out;
  }

  Result<void> exec_control(sqlite3_stmt*& slot, const char* sql) {
    t_internal_control = true;
    int rc = SQLITE_OK;
    if (!slot) rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(slot);
      sqlite3_reset(slot);
    }
    t_internal_control = false;
    if (rc != SQLITE_DONE && rc != SQLITE_OK) return err(error_text(rc));
    return {};
  }

  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
  sqlite3* handle() const { return db_; }

  struct Control {
    sqlite3_stmt* begin = nullptr;
    sqlite3_stmt* commit = nullptr;
    sqlite3_stmt* rollback = nullptr;
    sqlite3_stmt* savepoint = nullptr;
    sqlite3_stmt* release = nullptr;
    sqlite3_stmt* rollback_to = nullptr;
  } control;

  void finalize_control() {
    for (auto* s :
         {control.begin, control.commit, control.rollback, control.savepoint, control.release, control.rollback_to})
      sqlite3_finalize(s);
    control = {};
  }

 private:
  Connection() = default;
  static constexpr std::size_t kCacheLimit = 256;

  std::string error_text(int rc) const {
    if (!auth_.denied.empty()) return auth_.denied;
    const char* msg = sqlite3_errmsg(db_);
    return msg ? msg : sqlite3_errstr(rc);
  }

  sqlite3* db_ = nullptr;
  AuthContext auth_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

class SqliteBackend final : public Backend {
 public:
  SqliteBackend(std::string path, std::unique_ptr<Connection> writer, int readers)
      : path_(std::move(path)), writer_conn_(std::move(writer)), max_idle_readers_(readers) {
    sqlite3_wal_hook(writer_conn_->handle(), &SqliteBackend::on_commit, this);
    checkpoint_thread_ = std::thread([this] { checkpoint_loop(); });
  }

  ~SqliteBackend() override {
    {
      std::lock_guard lock(checkpoint_mu_);
      checkpoint_stop_ = true;
    }
    checkpoint_cv_.notify_all();
    checkpoint_thread_.join();
    writer_conn_->finalize_control();
  }

  Dialect dialect() const override { return Dialect::kSqlite; }
  std::string describe() const override { return "SQLite " + path_; }

  Result<void> ping() override { return {}; }

  Result<Outcome> run(const Statement& st, const std::vector<json>& values) override {
    if (st.reads_only) {
      auto conn = acquire_reader();
      if (!conn) return conn.take_error();
      auto prepared = (*conn)->prepare(st.sql);
      if (!prepared) {
        release_reader(std::move(*conn));
        return prepared.take_error();
      }
      if (sqlite3_stmt_readonly(*prepared)) {
        auto r = (*conn)->run_prepared(*prepared, values);
        release_reader(std::move(*conn));
        return r;
      }
      release_reader(std::move(*conn));
    }
    return write(st, values);
  }

 private:
  struct Job {
    const Statement* st;
    const std::vector<json>* values;
    std::optional<Result<Outcome>> result;
    bool lead = false;
    std::binary_semaphore done{0};  // each request wakes alone, no thundering herd
  };

  // Leader/follower group commit: the request that finds the writer idle
  // runs the queued writes itself (no hand-off to another thread when
  // traffic is light); requests arriving meanwhile queue up and the next
  // leader commits all of them in one transaction.
  Result<Outcome> write(const Statement& st, const std::vector<json>& values) {
    Job job{&st, &values, std::nullopt};
    std::unique_lock lock(mu_);
    queue_.push_back(&job);
    if (writer_busy_) {
      lock.unlock();
      job.done.acquire();
      if (!job.lead) return std::move(*job.result);
      lock.lock();
    }
    writer_busy_ = true;
    const std::size_t take = std::min<std::size_t>(queue_.size(), kMaxBatch);
    std::vector<Job*> batch(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
    lock.unlock();

    std::vector<Result<Outcome>> results;
    results.reserve(batch.size());
    if (batch.size() == 1) {
      results.push_back(writer_conn_->run(*batch[0]->st, *batch[0]->values));
    } else {
      run_group(batch, results);
    }

    if (wal_pages_ >= kCatchUpPages) catch_up();

    lock.lock();
    Job* next = queue_.empty() ? nullptr : queue_.front();
    if (!next) writer_busy_ = false;
    lock.unlock();
    // The next batch starts committing while this one's answers go out.
    if (next) {
      next->lead = true;
      next->done.release();
    }
    Result<Outcome> mine = Error{"internal: write lost"};
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (batch[i] == &job) {
        mine = std::move(results[i]);
      } else {
        batch[i]->result.emplace(std::move(results[i]));
        batch[i]->done.release();
      }
    }
    return mine;
  }

  // One transaction for the whole batch; a statement's failure is rolled back
  // to its savepoint and reported to its own request only.
  void run_group(const std::vector<Job*>& batch, std::vector<Result<Outcome>>& results) {
    Connection& c = *writer_conn_;
    auto& ctl = c.control;
    if (auto b = c.exec_control(ctl.begin, "BEGIN IMMEDIATE"); !b) {
      for (std::size_t i = 0; i < batch.size(); ++i) results.push_back(b.take_error());
      return;
    }
    std::size_t i = 0;
    for (; i < batch.size(); ++i) {
      if (auto s = c.exec_control(ctl.savepoint, "SAVEPOINT job"); !s) {
        results.push_back(s.take_error());
        continue;
      }
      auto r = c.run(*batch[i]->st, *batch[i]->values);
      if (!r && !c.in_transaction()) {
        // The engine abandoned the whole transaction (I/O error, ROLLBACK
        // conflict clause): nothing before this statement was committed.
        for (auto& earlier : results)
          if (earlier) earlier = Error{"Write not committed: " + r.error()};
        results.push_back(std::move(r));
        ++i;
        for (; i < batch.size(); ++i) results.push_back(c.run(*batch[i]->st, *batch[i]->values));
        return;
      }
      if (!r) (void)c.exec_control(ctl.rollback_to, "ROLLBACK TO job");
      (void)c.exec_control(ctl.release, "RELEASE job");
      results.push_back(std::move(r));
    }
    if (auto cm = c.exec_control(ctl.commit, "COMMIT"); !cm) {
      (void)c.exec_control(ctl.rollback, "ROLLBACK");
      for (auto& r : results)
        if (r) r = Error{"Write not committed: " + cm.error()};
    }
  }

  static int on_commit(void* self, sqlite3*, const char*, int pages) {
    auto* b = static_cast<SqliteBackend*>(self);
    b->wal_pages_ = pages;
    if (pages >= kCheckpointPages) {
      std::lock_guard lock(b->checkpoint_mu_);
      b->checkpoint_wanted_ = true;
      b->checkpoint_cv_.notify_one();
    }
    return SQLITE_OK;
  }

  // Copies the WAL back into the database file beside the writers. A PASSIVE
  // pass never blocks them, but under steady writes it never catches up
  // either, and the WAL would grow without end.
  void checkpoint_loop() {
    auto conn = Connection::open(path_, Connection::Role::kCheckpointer);
    if (!conn) return;
    sqlite3* db = (*conn)->handle();
    for (;;) {
      {
        std::unique_lock lock(checkpoint_mu_);
        checkpoint_cv_.wait(lock, [&] { return checkpoint_stop_ || checkpoint_wanted_; });
        if (checkpoint_stop_) break;
        checkpoint_wanted_ = false;
      }
      std::lock_guard pass(checkpoint_pass_mu_);
      sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    std::lock_guard pass(checkpoint_pass_mu_);
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }

  // Run by the leader while it holds the writer's turn, when the background
  // passes have fallen behind: with no commit in between, this pass finishes
  // the copy and the next commit starts the WAL again from its beginning.
  // Writers wait meanwhile, which is the back-pressure that bounds the WAL.
  void catch_up() {
    std::lock_guard pass(checkpoint_pass_mu_);
    int log = 0, copied = 0;
    if (sqlite3_wal_checkpoint_v2(writer_conn_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) ==
            SQLITE_OK &&
        log == copied)
      wal_pages_ = 0;
  }

  Result<std::unique_ptr<Connection>> acquire_reader() {
    {
      std::lock_guard lock(pool_mu_);
      if (!idle_readers_.empty()) {
        auto c = std::move(idle_readers_.back());
        idle_readers_.pop_back();
        return c;
      }
    }
    return Connection::open(path_, Connection::Role::kReader);
  }

  void release_reader(std::unique_ptr<Connection> c) {
    std::lock_guard lock(pool_mu_);
    if (static_cast<int>(idle_readers_.size()) < max_idle_readers_) idle_readers_.push_back(std::move(c));
  }

  static constexpr std::size_t kMaxBatch = 128;
  static constexpr int kCheckpointPages = 1000;  // WAL pages that start a background pass
  static constexpr int kCatchUpPages = 4000;     // WAL pages at which the leader finishes the copy itself

  std::string path_;
  std::unique_ptr<Connection> writer_conn_;
  int max_idle_readers_;

  std::mutex pool_mu_;
  std::vector<std::unique_ptr<Connection>> idle_readers_;

  std::mutex mu_;
  std::deque<Job*> queue_;
  bool writer_busy_ = false;
  int wal_pages_ = 0;  // WAL size after the last commit; leader only

  std::mutex checkpoint_mu_;
  std::mutex checkpoint_pass_mu_;  // one checkpoint pass at a time
  std::condition_variable checkpoint_cv_;
  bool checkpoint_wanted_ = false;
  bool checkpoint_stop_ = false;
  std::thread checkpoint_thread_;
};

}  // namespace

Result<std::unique_ptr<Backend>> open_sqlite_backend(const std::string& path, const BackendOptions& options) {
  auto writer = Connection::open(path, Connection::Role::kWriter);
  if (!writer) return writer.take_error();
  return std::unique_ptr<Backend>(
      std::make_unique<SqliteBackend>(path, std::move(writer.value()), std::max(1, options.connections)));
}

}  // namespace corvane::cloud
