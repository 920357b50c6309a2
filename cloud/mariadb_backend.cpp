// MariaDB backend over the C connector, for installations that put many
// terminals (or a replicated cluster) behind the endpoint.
//
// A pool of connections, each with its own prepared-statement cache. Every
// connection runs in UTC with SQLite-like string semantics (|| concatenates,
// backslashes are literal) so mirrored local statements mean the same here.
//
// On a Galera node the endpoint runs statements causally (wsrep_sync_wait),
// so a row written through any node is seen here; it retries what lost a
// certification conflict; and it answers nothing while its node is not ready
// for clients, so terminals move to another endpoint.
#include <errmsg.h>
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "cloud/backend.h"

namespace corvane::cloud {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

struct Address {
  std::string user, password, host = "localhost", database, socket;
  unsigned port = 3306;
};

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const std::string hex(s.substr(i + 1, 2));
      char* end = nullptr;
      const long v = std::strtol(hex.c_str(), &end, 16);
      if (end == hex.c_str() + 2) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// mariadb://user:password@host:port/database
// mariadb://user:password@localhost/database?socket=/run/mysqld/mysqld.sock
Result<Address> parse_address(const std::string& text) {
  constexpr std::string_view kScheme = "mariadb://";
  if (text.rfind(kScheme, 0) != 0) return err("A MariaDB address begins with mariadb://");
  std::string_view rest(text);
  rest.remove_prefix(kScheme.size());
  Address a;
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos) return err("A MariaDB address needs user:password@ before the host");
  const std::string_view cred = rest.substr(0, at);
  rest.remove_prefix(at + 1);
  const auto colon = cred.find(':');
  a.user = percent_decode(cred.substr(0, colon));
  if (colon != std::string_view::npos) a.password = percent_decode(cred.substr(colon + 1));
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return err("A MariaDB address needs /database after the host");
  std::string_view hostport = rest.substr(0, slash);
  std::string_view dbq = rest.substr(slash + 1);
  const auto q = dbq.find('?');
  std::string_view query;
  if (q != std::string_view::npos) {
    query = dbq.substr(q + 1);
    dbq = dbq.substr(0, q);
  }
  a.database = percent_decode(dbq);
  if (a.database.empty()) return err("A MariaDB address needs /database after the host");
  if (!hostport.empty()) {
    const auto pc = hostport.rfind(':');
    if (pc != std::string_view::npos && hostport.find(']') == std::string_view::npos) {
      const std::string port(hostport.substr(pc + 1));
      char* end = nullptr;
      const long p = std::strtol(port.c_str(), &end, 10);
      if (port.empty() || *end != '\0' || p <= 0 || p > 65535) return err("Invalid MariaDB port: " + port);
      a.port = static_cast<unsigned>(p);
      hostport = hostport.substr(0, pc);
    }
    if (!hostport.empty()) a.host = std::string(hostport);
  }
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view kv = query.substr(0, amp);
    if (kv.rfind("socket=", 0) == 0) {
      a.socket = percent_decode(kv.substr(7));
    } else {
      return err("Unknown MariaDB address option: " + std::string(kv));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return a;
}

bool connection_lost(unsigned code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_CONNECTION_ERROR ||
         code == CR_CONN_HOST_ERROR || code == CR_COMMANDS_OUT_OF_SYNC;
}

// ER_LOCK_DEADLOCK: an InnoDB deadlock, or on Galera a transaction that lost
// certification to one committed on another node. Either way it was rolled
// back whole, so running it again is safe.
constexpr unsigned kConflict = 1213;
constexpr int kConflictRetries = 3;
// ER_UNKNOWN_COM_ERROR, as a Galera node outside the primary component (or
// not yet synced) answers every statement: nothing ran.
constexpr unsigned kNodeNotReady = 1047;

// The Galera node state in which a node serves clients (wsrep_local_state).
constexpr int kSynced = 4;
// A node found ready is trusted this long before it is asked again; one
// that is not is asked at every request.
constexpr auto kReadyFor = std::chrono::seconds(1);

ErrorKind kind_of(unsigned code) {
  if (code == kNodeNotReady) return ErrorKind::kBusy;
  if (connection_lost(code)) return ErrorKind::kIo;
  return ErrorKind::kOther;
}

// A short random pause before a conflicting write runs again, so two
// endpoints retrying the same rows do not collide in step.
void conflict_pause(int retry) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  const int most = 5 << retry;  // 10, 20, 40 ms
  std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(1, most)(rng)));
}

std::string applied_writes_ddl() {
  return std::string("CREATE TABLE IF NOT EXISTS ") + kAppliedWritesTable +
         " (id VARCHAR(255) PRIMARY KEY, applied_at DATETIME NOT NULL)";
}

class Connection {
 public:
  ~Connection() {
    for (auto& [sql, stmt] : cache_) mysql_stmt_close(stmt);
    if (db_) mysql_close(db_);
  }

  static Result<std::unique_ptr<Connection>> open(const Address& a, const BackendOptions& options,
                                                  bool clustered = false) {
    auto c = std::unique_ptr<Connection>(new Connection());
    c->db_ = mysql_init(nullptr);
    if (!c->db_) return err("Out of memory");
    unsigned timeout = 10;
    mysql_optionsv(c->db_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_optionsv(c->db_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    c->max_answer_bytes_ = options.max_answer_bytes;
    // max_statement_time stops a runaway statement on the server itself.
    const std::string init =
        "SET time_zone = '+00:00', sql_mode = 'PIPES_AS_CONCAT,NO_BACKSLASH_ESCAPES,NO_ENGINE_SUBSTITUTION', "
        "max_statement_time = " +
        std::to_string(options.statement_timeout_ms / 1000.0);
    mysql_optionsv(c->db_, MYSQL_INIT_COMMAND, init.c_str());
    if (!mysql_real_connect(c->db_, a.host.c_str(), a.user.c_str(), a.password.c_str(), a.database.c_str(), a.port,
                            a.socket.empty() ? nullptr : a.socket.c_str(), CLIENT_FOUND_ROWS)) {
      // Nothing ran: the caller may answer that the store is unavailable.
      return err(ErrorKind::kBusy, std::string("Cannot connect to MariaDB: ") + mysql_error(c->db_));
    }
    // Statements wait until this node has applied what the cluster
    // committed before them: a terminal that wrote through another endpoint,
    // then moved here, reads its own writes, and a write run again after a
    // conflict does not meet the same one again.
    if (clustered) {
      if (auto w = c->exec("SET SESSION wsrep_sync_wait = 7"); !w)
        return err(kind_of(c->last_error()), "Cannot prepare the MariaDB session: " + w.error());
    }
    return c;
  }

  bool broken() const { return broken_; }
  // The server's error number of the last failed call, 0 after a success.
  unsigned last_error() const { return last_error_; }
  void mark_broken() { broken_ = true; }
  // Set by the last statement when the watchdog stopped it.
  bool stopped_at_deadline = false;
  unsigned long thread_id() { return mysql_thread_id(db_); }
  // From another thread: makes this connection's pending read or write fail
  // at once, so the thread waiting in it returns.
  void cancel() { mariadb_cancel(db_); }

  // A statement of the endpoint's own, with no values and no result.
  Result<void> exec(std::string_view sql) {
    last_error_ = 0;
    if (mysql_real_query(db_, sql.data(), sql.size()) != 0) {
      last_error_ = mysql_errno(db_);
      if (connection_lost(last_error_)) broken_ = true;
      return err(kind_of(last_error_), mysql_error(db_));
    }
    return {};
  }

  // A SHOW of the endpoint's own: its rows' first two columns, by name.
  Result<std::unordered_map<std::string, std::string>> show(std::string_view sql) {
    if (auto r = exec(sql); !r) return r.take_error();
    MYSQL_RES* res = mysql_store_result(db_);
    if (!res) {
      last_error_ = mysql_errno(db_);
      if (connection_lost(last_error_)) broken_ = true;
      return err(kind_of(last_error_), mysql_error(db_));
    }
    std::unordered_map<std::string, std::string> out;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      if (mysql_num_fields(res) >= 2 && row[0]) out[row[0]] = row[1] ? row[1] : "";
    }
    mysql_free_result(res);
    return out;
  }
  std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();

  Result<void> ping() {
    if (mysql_ping(db_) != 0) {
      broken_ = true;
      return err(std::string("MariaDB is not answering: ") + mysql_error(db_));
    }
    return {};
  }

  // A failure of kind kBusy never reached execution, so the caller may run
  // the statement again on a fresh connection.
  Result<Outcome> run(const Statement& st, const std::vector<json>& values) {
    last_error_ = 0;
    MYSQL_STMT* s = nullptr;
    // Long statements run once and are not kept; the cache is bounded by the
    // bytes of its texts, not its entries.
    const bool cacheable = st.sql.size() <= kCacheableBytes;
    struct CloseUncached {
      MYSQL_STMT*& s;
      bool keep;
      ~CloseUncached() {
        if (!keep && s) mysql_stmt_close(s);
      }
    } close_uncached{s, cacheable};
    if (auto it = cacheable ? cache_.find(st.sql) : cache_.end(); it != cache_.end()) {
      s = it->second;
    } else {
      if (cacheable && cache_bytes_ + st.sql.size() > kCacheBytes) {
        for (auto& [text, stmt] : cache_) mysql_stmt_close(stmt);
        cache_.clear();
        cache_bytes_ = 0;
      }
      s = mysql_stmt_init(db_);
      if (!s) return err("Out of memory");
      if (mysql_stmt_prepare(s, st.sql.data(), st.sql.size()) != 0) {
        const unsigned code = mysql_stmt_errno(s);
        last_error_ = code;
        std::string msg = mysql_stmt_error(s);
        mysql_stmt_close(s);
        s = nullptr;
        if (connection_lost(code)) {
          broken_ = true;
          return err(ErrorKind::kBusy, msg);
        }
        return err(kind_of(code), msg);
      }
      if (cacheable) {
        cache_.emplace(st.sql, s);
        cache_bytes_ += st.sql.size();
      }
    }
    const unsigned long want = mysql_stmt_param_count(s);
    if (want != values.size())
      return err("Statement expects " + std::to_string(want) + " values, got " + std::to_string(values.size()));

    std::vector<MYSQL_BIND> binds(values.size());
    std::vector<std::int64_t> ints(values.size());
    std::vector<double> doubles(values.size());
    std::vector<unsigned long> lengths(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      const json& v = values[i];
      if (v.is_null()) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if (v.is_boolean()) {
        ints[i] = v.get<bool>() ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else if (v.is_number_integer()) {
        ints[i] = v.is_number_unsigned() ? static_cast<std::int64_t>(v.get<std::uint64_t>()) : v.get<std::int64_t>();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        b.is_unsigned = v.is_number_unsigned();
      } else if (v.is_number_float()) {
        doubles[i] = v.get<double>();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles[i];
      } else if (v.is_string()) {
        const auto& str = v.get_ref<const std::string&>();
        lengths[i] = str.size();
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(str.data());
        b.buffer_length = str.size();
        b.length = &lengths[i];
      } else {
        return err("Value " + std::to_string(i + 1) + " must be text, a number, a boolean or null");
      }
    }
    if (!binds.empty() && mysql_stmt_bind_param(s, binds.data()) != 0) return stmt_error(s);
    if (mysql_stmt_execute(s) != 0) return stmt_error(s);

    Outcome out;
    MYSQL_RES* meta = mysql_stmt_result_metadata(s);
    if (meta) {
      struct FreeMeta {
        MYSQL_RES* m;
        MYSQL_STMT* s;
        ~FreeMeta() {
          mysql_free_result(m);
          mysql_stmt_free_result(s);
        }
      } guard{meta, s};
      my_bool update_max = 1;
      mysql_stmt_attr_set(s, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
      if (mysql_stmt_store_result(s) != 0) return stmt_error(s);
      const unsigned cols = mysql_num_fields(meta);
      MYSQL_FIELD* fields = mysql_fetch_fields(meta);
      std::vector<MYSQL_BIND> rb(cols);
      std::vector<std::string> bufs(cols);
      std::vector<unsigned long> lens(cols);
      std::vector<my_bool> nulls(cols), errors(cols);
      for (unsigned c = 0; c < cols; ++c) {
        bufs[c].resize(std::max<unsigned long>(fields[c].max_length, 64) + 1);
        std::memset(&rb[c], 0, sizeof rb[c]);
        rb[c].buffer_type = MYSQL_TYPE_STRING;
        rb[c].buffer = bufs[c].data();
        rb[c].buffer_length = bufs[c].size();
        rb[c].length = &lens[c];
        rb[c].is_null = &nulls[c];
        rb[c].error = &errors[c];
      }
      if (mysql_stmt_bind_result(s, rb.data()) != 0) return stmt_error(s);
      std::size_t answer_bytes = 0;
      for (;;) {
        const int rc = mysql_stmt_fetch(s);
        if (rc == MYSQL_NO_DATA) break;
        if (rc == 1) return stmt_error(s);
        ordered_json row = ordered_json::object();
        for (unsigned c = 0; c < cols; ++c) {
          const char* name = fields[c].name;
          if (nulls[c]) {
            row[name] = nullptr;
            continue;
          }
          std::string text;
          if (lens[c] > bufs[c].size()) {
            text.resize(lens[c]);
            MYSQL_BIND one;
            std::memset(&one, 0, sizeof one);
            unsigned long len = 0;
            one.buffer_type = MYSQL_TYPE_STRING;
            one.buffer = text.data();
            one.buffer_length = text.size();
            one.length = &len;
            if (mysql_stmt_fetch_column(s, &one, c, 0) != 0) return stmt_error(s);
          } else {
            text.assign(bufs[c].data(), lens[c]);
          }
          answer_bytes += text.size() + std::strlen(name) + 8;
          row[name] = typed(fields[c], std::move(text));
        }
        if (answer_bytes > max_answer_bytes_) return err(answer_too_large(max_answer_bytes_));
        out.rows.push_back(std::move(row));
      }
    } else {
      const auto n = mysql_stmt_affected_rows(s);
      out.affected_rows = n == static_cast<my_ulonglong>(-1) ? 0 : static_cast<std::int64_t>(n);
    }
    return out;
  }

 private:
  Connection() = default;
  static constexpr std::size_t kCacheBytes = std::size_t{1} << 20;
  static constexpr std::size_t kCacheableBytes = 16 * 1024;

  Error stmt_error(MYSQL_STMT* s) {
    last_error_ = mysql_stmt_errno(s);
    if (connection_lost(last_error_)) broken_ = true;
    return Error{mysql_stmt_error(s), kind_of(last_error_)};
  }

  // Numbers come back as numbers, as SQLite gives them.
  static ordered_json typed(const MYSQL_FIELD& f, std::string text) {
    switch (f.type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        if (f.flags & UNSIGNED_FLAG) return std::strtoull(text.c_str(), nullptr, 10);
        return static_cast<std::int64_t>(std::strtoll(text.c_str(), nullptr, 10));
      case MYSQL_TYPE_FLOAT:
      case MYSQL_TYPE_DOUBLE:
      case MYSQL_TYPE_DECIMAL:
      case MYSQL_TYPE_NEWDECIMAL: return std::strtod(text.c_str(), nullptr);
      default: return text;
    }
  }

  MYSQL* db_ = nullptr;
  bool broken_ = false;
  unsigned last_error_ = 0;
  std::size_t max_answer_bytes_ = 0;
  std::size_t cache_bytes_ = 0;
  std::unordered_map<std::string, MYSQL_STMT*> cache_;
};

class MariaDbBackend final : public Backend {
 public:
  MariaDbBackend(Address a, std::unique_ptr<Connection> first, const BackendOptions& options, bool clustered,
                 bool prepared)
      : address_(std::move(a)),
        options_(options),
        keep_(std::max(1, options.connections)),
        clustered_(clustered),
        prepared_(prepared) {
    idle_.push_back(std::move(first));
    watchdog_ = std::thread([this] { watch(); });
  }

  ~MariaDbBackend() override {
    {
      std::lock_guard lock(watch_mu_);
      watch_stop_ = true;
    }
    watch_cv_.notify_all();
    watchdog_.join();
  }

  Dialect dialect() const override { return Dialect::kMariaDb; }

  std::string describe() const override {
    return "MariaDB " + address_.user + "@" +
           (address_.socket.empty() ? address_.host + ":" + std::to_string(address_.port) : address_.socket) + "/" +
           address_.database + (clustered_ ? " (Galera node)" : "");
  }

  Result<void> ping() override {
    auto c = acquire();
    if (!c) return c.take_error();
    auto r = (*c)->ping();
    if (r) r = ready(**c, true);
    release(std::move(*c));
    return r;
  }

  // A statement that lost a conflict is run again, up to kConflictRetries
  // times; one that never reached the server, once.
  Result<Outcome> run(const Statement& st, const std::vector<json>& values) override {
    int conflicts = 0;
    bool rerun = false;
    for (;;) {
      if (stopping_) return err(ErrorKind::kBusy, "The endpoint is shutting down");
      auto c = acquire();
      if (!c) return c.take_error();
      if (auto ok = ready(**c); !ok) {
        release(std::move(*c));
        return ok.take_error();
      }
      auto r = watched_run(**c, st, values);
      const unsigned code = (*c)->last_error();
      release(std::move(*c));
      if (r) return r;
      if (code == kNodeNotReady) ready_at_ = 0;
      if (code == kConflict && conflicts < kConflictRetries) {
        conflict_pause(++conflicts);
        continue;
      }
      if (r.error_kind() != ErrorKind::kBusy || code == kNodeNotReady || rerun) return r;
      rerun = true;
    }
  }

  // Each write is a transaction of its own on one connection, so the
  // writes of a request commit in their order.
  Result<std::vector<ApplyOutcome>> apply(const std::vector<IdempotentWrite>& writes) override {
    if (stopping_) return err(ErrorKind::kBusy, "The endpoint is shutting down");
    auto c = acquire();
    if (!c) return err(ErrorKind::kIo, "Writes not committed: " + c.error());
    struct Release {
      MariaDbBackend* b;
      std::unique_ptr<Connection>& c;
      ~Release() { b->release(std::move(c)); }
    } release_on_exit{this, *c};
    if (auto ok = ready(**c); !ok) return err(ok.error_kind(), "Writes not committed: " + ok.error());
    prune_applied_ids(**c);
    std::vector<ApplyOutcome> out;
    out.reserve(writes.size());
    for (const auto& w : writes) {
      if (stopping_) return err(ErrorKind::kBusy, "The endpoint is shutting down");
      auto one = apply_one(**c, w);
      if (!one) return one.take_error();
      out.push_back(std::move(*one));
      if ((*c)->broken()) {
        auto fresh = acquire();
        if (!fresh) return err(ErrorKind::kIo, "Writes not committed: " + fresh.error());
        *c = std::move(*fresh);
      }
    }
    return out;
  }

  // Running statements are stopped now: the watchdog kills them.
  void shutdown() override {
    {
      std::lock_guard lock(watch_mu_);
      stopping_ = true;
    }
    watch_cv_.notify_all();
  }

 private:
  // A statement in flight, as the watchdog sees it.
  struct Running {
    Connection* conn;
    unsigned long thread_id;
    std::chrono::steady_clock::time_point deadline;
    int stage = 0;         // 0 running, 1 KILL QUERY sent, 2 connection cancelled
    bool stopped = false;  // the watchdog acted: the answer is the deadline's
  };

  std::string deadline_text() const {
    return "The statement ran longer than " + std::to_string(options_.statement_timeout_ms) + " ms and was stopped";
  }

  // Runs one statement under the watchdog. max_statement_time stops most
  // statements on the server; the watchdog ends those it does not (an
  // operation that never checks for a kill, a server that does not answer)
  // and, whatever the statement returned, its answer is then an error.
  Result<Outcome> watched_run(Connection& c, const Statement& st, const std::vector<json>& values) {
    Running me{&c, c.thread_id(),
               std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.statement_timeout_ms)};
    std::list<Running*>::iterator at;
    {
      std::lock_guard lock(watch_mu_);
      at = running_.insert(running_.end(), &me);
    }
    c.stopped_at_deadline = false;
    auto r = c.run(st, values);
    bool stopped = false;
    {
      std::lock_guard lock(watch_mu_);
      running_.erase(at);
      stopped = me.stopped;
    }
    if (!stopped && r) return r;
    if (!stopped && !is_statement_timeout(r.error())) return r;
    // The server may have stopped the statement halfway: its connection is
    // not trusted again.
    c.stopped_at_deadline = true;
    if (stopped) c.mark_broken();
    if (stopping_ && stopped) return err(ErrorKind::kBusy, "The endpoint is shutting down");
    return err(deadline_text());
  }

  static bool is_statement_timeout(const std::string& message) {
    return message.find("max_statement_time") != std::string::npos;
  }

  // Kills, from a connection of its own, what outlives its deadline: first
  // KILL QUERY a second past it, then two seconds later the connection, and
  // the waiting thread's socket is cancelled so it returns. On shutdown
  // everything running gets its KILL QUERY at once and is cut a second later.
  void watch() {
    using Clock = std::chrono::steady_clock;
    std::unique_ptr<Connection> control;
    std::unique_lock lock(watch_mu_);
    while (!watch_stop_) {
      watch_cv_.wait_for(lock, std::chrono::milliseconds(100));
      const auto now = Clock::now();
      std::vector<std::pair<unsigned long, Connection*>> kill_query, kill_connection;
      for (Running* r : running_) {
        const bool late = now > r->deadline + std::chrono::seconds(1) || stopping_;
        if (r->stage == 0 && late) {
          r->stage = 1;
          r->stopped = true;
          r->deadline = std::min(r->deadline, now);
          kill_query.emplace_back(r->thread_id, nullptr);
        } else if (r->stage == 1 &&
                   now > r->deadline + (stopping_ ? std::chrono::seconds(1) : std::chrono::seconds(3))) {
          r->stage = 2;
          kill_connection.emplace_back(r->thread_id, r->conn);
        }
      }
      if (kill_query.empty() && kill_connection.empty()) continue;
      // The statement's own thread unregisters under this lock before its
      // connection goes away, so the pointers stay valid while it is held.
      for (auto& [id, conn] : kill_connection) conn->cancel();
      lock.unlock();
      if (!control || control->broken()) {
        auto c = Connection::open(address_, options_);
        control = c ? std::move(*c) : nullptr;
      }
      if (control) {
        for (auto& [id, conn] : kill_query) (void)control->exec("KILL QUERY " + std::to_string(id));
        for (auto& [id, conn] : kill_connection) (void)control->exec("KILL " + std::to_string(id));
      }
      lock.lock();
    }
  }

  // A write that lost a conflict (at any of its statements, or at COMMIT)
  // was rolled back with its id and runs again, up to kConflictRetries times.
  Result<ApplyOutcome> apply_one(Connection& c, const IdempotentWrite& w) {
    for (int conflicts = 0;; ++conflicts) {
      bool conflict = false;
      auto one = apply_once(c, w, conflict);
      if (!conflict || conflicts == kConflictRetries) return one;
      conflict_pause(conflicts + 1);
    }
  }

  Result<ApplyOutcome> apply_once(Connection& c, const IdempotentWrite& w, bool& conflict) {
    auto lost = [&](const std::string& why, ErrorKind kind = ErrorKind::kIo) -> Result<ApplyOutcome> {
      return Error{"Writes not committed: " + why, kind};
    };
    // What failed with the store (a lost connection, a node that left the
    // cluster) fails the whole call, to be sent again; not the write.
    auto refused = [&](const Error& e) -> Result<ApplyOutcome> {
      const unsigned code = c.last_error();
      conflict = code == kConflict;
      (void)c.exec("ROLLBACK");
      // A write stopped at its deadline fails alone, even when stopping it
      // took the connection: sent again it would only be stopped again.
      if (c.broken() && !c.stopped_at_deadline) return lost(e.message);
      if (code == kNodeNotReady) {
        ready_at_ = 0;
        return lost(e.message, ErrorKind::kBusy);
      }
      return ApplyOutcome{ApplyStatus::kError, e.message};
    };
    if (auto b = c.exec("START TRANSACTION"); !b) return lost(b.error(), b.error_kind());
    auto recorded = watched_run(c, record_id_, {json(w.id)});
    if (!recorded) return refused(recorded.take_error());
    if (recorded->affected_rows == 0) {
      (void)c.exec("ROLLBACK");
      if (c.broken()) return lost("connection lost");
      return ApplyOutcome{ApplyStatus::kDuplicate, ""};
    }
    auto r = watched_run(c, *w.statement, *w.values);
    if (!r) return refused(r.take_error());
    if (auto cm = c.exec("COMMIT"); !cm) {
      // Only a lost certification is known to have left nothing behind.
      if (c.last_error() == kConflict) return refused(cm.take_error());
      (void)c.exec("ROLLBACK");
      return lost(cm.error());
    }
    return ApplyOutcome{ApplyStatus::kApplied, ""};
  }

  // Whether this node may serve clients: on a Galera node, wsrep_ready ON
  // and wsrep_local_state Synced. Fails with kBusy (nothing ran) otherwise.
  // `fresh` asks the node even when it answered ready a moment ago.
  Result<void> ready(Connection& c, bool fresh = false) {
    if (!clustered_) return prepare(c);
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (!fresh && now - ready_at_.load() < std::chrono::steady_clock::duration(kReadyFor).count()) return {};
    ready_at_ = 0;
    auto status = c.show("SHOW GLOBAL STATUS LIKE 'wsrep%'");
    if (!status) {
      if (status.error_kind() == ErrorKind::kBusy || c.broken())
        return err(ErrorKind::kBusy, "The database node is not ready for clients: " + status.error());
      return status.take_error();
    }
    const std::string ready = (*status)["wsrep_ready"];
    const std::string state = (*status)["wsrep_local_state"];
    if (ready != "ON" || state != std::to_string(kSynced)) {
      const std::string comment = (*status)["wsrep_local_state_comment"];
      return err(ErrorKind::kBusy, "The database node is not ready for clients (wsrep_ready " +
                                       (ready.empty() ? "unknown" : ready) + ", wsrep_local_state " +
                                       (state.empty() ? "unknown" : state) + (comment.empty() ? "" : " " + comment) +
                                       ")");
    }
    if (auto p = prepare(c); !p) return p;
    ready_at_ = now;
    return {};
  }

  // The table of applied ids, made once the node first takes statements (a
  // cluster node may have started the endpoint before it was synced).
  Result<void> prepare(Connection& c) {
    if (prepared_) return {};
    auto t = c.exec(applied_writes_ddl());
    if (!t) return err(t.error_kind(), "Cannot prepare the database: " + t.error());
    prepared_ = true;
    return {};
  }

  void prune_applied_ids(Connection& c) {
    std::lock_guard lock(prune_mu_);
    const auto now = std::chrono::steady_clock::now();
    if (now - last_prune_ < std::chrono::hours(1)) return;
    last_prune_ = now;
    (void)c.exec(std::string("DELETE FROM ") + kAppliedWritesTable +
                 " WHERE applied_at < CURRENT_TIMESTAMP - INTERVAL " + std::to_string(kAppliedWriteRetentionDays) +
                 " DAY");
  }

  static Statement record_statement() {
    Statement st;
    st.sql =
        std::string("INSERT IGNORE INTO ") + kAppliedWritesTable + " (id, applied_at) VALUES (?, CURRENT_TIMESTAMP)";
    st.placeholders = 1;
    return st;
  }
  const Statement record_id_ = record_statement();
  std::mutex prune_mu_;
  std::chrono::steady_clock::time_point last_prune_{};

  // A connection idle for a while may have been closed by the server
  // (wait_timeout, a restart, a cluster fail-over): check it before use
  // rather than fail the terminal's request.
  Result<std::unique_ptr<Connection>> acquire() {
    for (;;) {
      std::unique_ptr<Connection> c;
      {
        std::lock_guard lock(mu_);
        if (idle_.empty()) break;
        c = std::move(idle_.back());
        idle_.pop_back();
      }
      if (std::chrono::steady_clock::now() - c->last_used < std::chrono::seconds(30) || c->ping()) return c;
    }
    return Connection::open(address_, options_, clustered_);
  }

  void release(std::unique_ptr<Connection> c) {
    if (c->broken()) return;
    c->last_used = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (static_cast<int>(idle_.size()) < keep_) idle_.push_back(std::move(c));
  }

  Address address_;
  BackendOptions options_;
  int keep_;
  const bool clustered_;
  std::atomic<bool> prepared_;
  // steady_clock ticks of the last check that found the node ready; 0: ask.
  std::atomic<std::chrono::steady_clock::rep> ready_at_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;

  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  std::list<Running*> running_;
  bool watch_stop_ = false;
  std::thread watchdog_;
};

}  // namespace

Result<std::unique_ptr<Backend>> open_mariadb_backend(const std::string& address, const BackendOptions& options) {
  auto a = parse_address(address);
  if (!a) return a.take_error();
  auto first = Connection::open(*a, options);
  if (!first) return first.take_error();
  // A Galera node: wsrep replication is on and a provider is loaded.
  bool clustered = false;
  if (auto v = (*first)->show("SHOW GLOBAL VARIABLES WHERE Variable_name IN ('wsrep_on', 'wsrep_provider')")) {
    clustered = (*v)["wsrep_on"] == "ON" && !(*v)["wsrep_provider"].empty() && (*v)["wsrep_provider"] != "none";
  }
  if (clustered) {
    first = Connection::open(*a, options, true);
    if (!first) return first.take_error();
  }
  // A node not yet synced refuses the table for now; the endpoint starts
  // and answers 503 until it is.
  bool prepared = true;
  if (auto t = (*first)->exec(applied_writes_ddl()); !t) {
    if (!clustered || (*first)->last_error() != kNodeNotReady) return err("Cannot prepare the database: " + t.error());
    prepared = false;
  }
  return std::unique_ptr<Backend>(
      std::make_unique<MariaDbBackend>(std::move(*a), std::move(first.value()), options, clustered, prepared));
}

}  // namespace corvane::cloud
