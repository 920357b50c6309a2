// SQLite backend: one file in WAL mode with synchronous=NORMAL.
//
// Reads run in parallel on a pool of query-only connections. Writes go to a
// single writer connection that commits whatever has queued up in one transaction
// (group commit), each statement inside its own savepoint so one failure
// leaves its neighbours intact. A write is answered only after its COMMIT.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "cloud/backend.h"
#include "cloud/log.h"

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

// Functions a statement may call: SQLite's own scalar, aggregate, window,
// date, JSON and math functions. Anything else (fts3_tokenizer, which hands
// out and takes raw pointers; load_extension; whatever a library build adds)
// is refused.
bool allowed_function(const char* name) {
  static constexpr std::string_view kAllowed[] = {"abs",
                                                  "changes",
                                                  "char",
                                                  "coalesce",
                                                  "concat",
                                                  "concat_ws",
                                                  "format",
                                                  "glob",
                                                  "hex",
                                                  "ifnull",
                                                  "iif",
                                                  "instr",
                                                  "last_insert_rowid",
                                                  "length",
                                                  "like",
                                                  "likelihood",
                                                  "likely",
                                                  "lower",
                                                  "ltrim",
                                                  "max",
                                                  "min",
                                                  "nullif",
                                                  "octet_length",
                                                  "printf",
                                                  "quote",
                                                  "random",
                                                  "randomblob",
                                                  "replace",
                                                  "round",
                                                  "rtrim",
                                                  "sign",
                                                  "soundex",
                                                  "sqlite_version",
                                                  "substr",
                                                  "substring",
                                                  "total_changes",
                                                  "trim",
                                                  "typeof",
                                                  "unhex",
                                                  "unicode",
                                                  "unlikely",
                                                  "upper",
                                                  "zeroblob",
                                                  "avg",
                                                  "count",
                                                  "group_concat",
                                                  "string_agg",
                                                  "sum",
                                                  "total",
                                                  "row_number",
                                                  "rank",
                                                  "dense_rank",
                                                  "percent_rank",
                                                  "cume_dist",
                                                  "ntile",
                                                  "lag",
                                                  "lead",
                                                  "first_value",
                                                  "last_value",
                                                  "nth_value",
                                                  "date",
                                                  "time",
                                                  "datetime",
                                                  "julianday",
                                                  "unixepoch",
                                                  "strftime",
                                                  "timediff",
                                                  "current_date",
                                                  "current_time",
                                                  "current_timestamp",
                                                  "json",
                                                  "json_array",
                                                  "json_array_length",
                                                  "json_extract",
                                                  "json_insert",
                                                  "json_object",
                                                  "json_patch",
                                                  "json_remove",
                                                  "json_replace",
                                                  "json_set",
                                                  "json_type",
                                                  "json_valid",
                                                  "json_quote",
                                                  "json_group_array",
                                                  "json_group_object",
                                                  "json_pretty",
                                                  "->",
                                                  "->>",
                                                  "acos",
                                                  "acosh",
                                                  "asin",
                                                  "asinh",
                                                  "atan",
                                                  "atan2",
                                                  "atanh",
                                                  "ceil",
                                                  "ceiling",
                                                  "cos",
                                                  "cosh",
                                                  "degrees",
                                                  "exp",
                                                  "floor",
                                                  "ln",
                                                  "log",
                                                  "log10",
                                                  "log2",
                                                  "mod",
                                                  "pi",
                                                  "pow",
                                                  "power",
                                                  "radians",
                                                  "sin",
                                                  "sinh",
                                                  "sqrt",
                                                  "tan",
                                                  "tanh",
                                                  "trunc"};
  if (name == nullptr) return false;
  for (auto a : kAllowed)
    if (sqlite3_stricmp(name, std::string(a).c_str()) == 0) return true;
  return false;
}

// Virtual-table modules a terminal may create: full-text search and R-trees.
bool allowed_module(const char* name) {
  for (const char* m : {"fts4", "fts5", "rtree"})
    if (name != nullptr && sqlite3_stricmp(name, m) == 0) return true;
  return false;
}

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
      if (allowed_function(a2)) return SQLITE_OK;
      ctx->denied = std::string(a2 ? a2 : "This function") + " is not allowed";
      return SQLITE_DENY;
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_VTABLE:
      if (allowed_module(a2)) return SQLITE_OK;
      ctx->denied = std::string("Virtual table module ") + (a2 ? a2 : "") + " is not allowed";
      return SQLITE_DENY;
    case SQLITE_PRAGMA:
      if (a1 != nullptr && read_only_pragma(a1, a2)) return SQLITE_OK;
      ctx->denied = std::string("PRAGMA ") + (a1 ? a1 : "") + " is not allowed";
      return SQLITE_DENY;
    default: return SQLITE_OK;
  }
}

// The largest text or blob a statement may hold or make. The largest value a
// terminal stores is a template's sample page as a JPEG data URL (a photo
// of a page at its natural size, quality 0.5: 1 to 4 MB); 16 MiB is four
// times that, and 16 workers each at the limit stay within a few hundred MB.
constexpr std::size_t kMaxValueBytes = std::size_t{16} << 20;
// The longest LIKE or GLOB pattern. Terminal patterns are a few words
// ('%Staging Bin%', a warehouse's settings prefix); a LIKE costs up to the
// product of its pattern's and its text's lengths, and with 100 bytes
// against a 16 MiB text that is seconds, not the minutes of 30,000.
constexpr int kMaxLikePatternBytes = 100;
// Statements reach the engine through the dialect layer, which refuses
// anything over 64 KiB; this is the engine's own backstop, above the long
// literals the endpoint's own checks run.
constexpr std::size_t kMaxSqlBytes = std::size_t{2} << 20;

// What a running statement may take: the progress handler stops it when its
// deadline passes or the endpoint shuts down.
struct Limits {
  std::chrono::milliseconds statement_timeout{10000};
  std::size_t max_answer_bytes = std::size_t{32} << 20;
  const std::atomic<bool>* stopping = nullptr;
};

// Store failures: the file or the disk under it, not the statement.
bool store_failure(int rc) {
  switch (rc & 0xff) {
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY: return true;
    default: return false;
  }
}

// Bytes a text or blob takes in the JSON answer (control bytes become \u00XX).
std::size_t json_bytes(const unsigned char* p, std::size_t n) {
  std::size_t out = n + 2;
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] < 0x20 || p[i] == '"' || p[i] == '\\') out += 5;
  return out;
}

class Connection {
 public:
  ~Connection() {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    if (db_) sqlite3_close_v2(db_);
  }

  enum class Role { kWriter, kReader, kCheckpointer };

  static Result<std::unique_ptr<Connection>> open(const std::string& path, Role role, const Limits& limits) {
    auto c = std::unique_ptr<Connection>(new Connection());
    c->limits_ = limits;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &c->db_, flags, nullptr) != SQLITE_OK) {
      std::string msg = c->db_ ? sqlite3_errmsg(c->db_) : "out of memory";
      return err(ErrorKind::kIo, "Cannot open database " + path + ": " + msg);
    }
    sqlite3_extended_result_codes(c->db_, 1);
    sqlite3_busy_timeout(c->db_, 5000);
    sqlite3_db_config(c->db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(c->db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(c->db_, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
    sqlite3_db_config(c->db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_limit(c->db_, SQLITE_LIMIT_ATTACHED, 0);
    // What one operation may build or scan. No deadline reaches inside a
    // single function call (a LIKE, a printf), so these bound it instead;
    // see kMaxValueBytes and kMaxLikePatternBytes.
    sqlite3_limit(c->db_, SQLITE_LIMIT_LENGTH, static_cast<int>(kMaxValueBytes));
    sqlite3_limit(c->db_, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kMaxLikePatternBytes);
    sqlite3_limit(c->db_, SQLITE_LIMIT_SQL_LENGTH, static_cast<int>(kMaxSqlBytes));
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
      return err(ErrorKind::kIo, "Cannot prepare database " + path + ": " + text);
    }
    sqlite3_set_authorizer(c->db_, authorize, &c->auth_);
    sqlite3_progress_handler(c->db_, 1000, &Connection::on_progress, c.get());
    // The engine's own instr, replace and two-argument trim cost up to the
    // product of their arguments' lengths inside one step, where neither
    // the deadline nor a stop reaches; these give the same answers in time
    // linear in their arguments.
    constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    sqlite3_create_function_v2(c->db_, "instr", 2, kFlags, c.get(), &Connection::instr_fn, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(c->db_, "replace", 3, kFlags, c.get(), &Connection::replace_fn, nullptr, nullptr,
                               nullptr);
    static const int kTrimLeft = 1, kTrimRight = 2, kTrimBoth = 3;
    sqlite3_create_function_v2(c->db_, "ltrim", 2, kFlags, const_cast<int*>(&kTrimLeft), &Connection::trim_fn, nullptr,
                               nullptr, nullptr);
    sqlite3_create_function_v2(c->db_, "rtrim", 2, kFlags, const_cast<int*>(&kTrimRight), &Connection::trim_fn, nullptr,
                               nullptr, nullptr);
    sqlite3_create_function_v2(c->db_, "trim", 2, kFlags, const_cast<int*>(&kTrimBoth), &Connection::trim_fn, nullptr,
                               nullptr, nullptr);
    return c;
  }

  // A prepared statement; one that is not cached is finalized by its owner.
  struct Prepared {
    sqlite3_stmt* stmt = nullptr;
    bool cached = false;
  };

  Result<Prepared> prepare(const std::string& sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) return Prepared{it->second, true};
    // Long statements (a template image written inline) run once and are not
    // kept: the cache is bounded by bytes, not by entries.
    const bool cacheable = sql.size() <= kCacheableBytes;
    if (cacheable && cache_bytes_ + sql.size() > kCacheBytes) clear_cache();
    auth_.denied.clear();
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                                      cacheable ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, &tail);
    if (rc != SQLITE_OK) return error(rc);
    if (stmt == nullptr) return err("Empty statement");
    // The dialect layer already refuses a second statement; this is the engine's word on it.
    for (; tail && *tail; ++tail) {
      if (!std::isspace(static_cast<unsigned char>(*tail))) {
        sqlite3_finalize(stmt);
        return err("Only one statement per request is allowed");
      }
    }
    if (!cacheable) return Prepared{stmt, false};
    cache_bytes_ += sql.size() + static_cast<std::size_t>(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_MEMUSED, 0));
    if (cache_bytes_ > kCacheBytes) {
      // Its compiled form alone passes the budget: run it once.
      cache_bytes_ -= sql.size() + static_cast<std::size_t>(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_MEMUSED, 0));
      return Prepared{stmt, false};
    }
    cache_.emplace(sql, stmt);
    return Prepared{stmt, true};
  }

  Result<Outcome> run(const Statement& st, const std::vector<json>& values) {
    auto p = prepare(st.sql);
    if (!p) return p.take_error();
    return run_prepared(*p, values);
  }

  Result<Outcome> run_prepared(Prepared p, const std::vector<json>& values) {
    sqlite3_stmt* stmt = p.stmt;
    struct Reset {
      Connection* c;
      Prepared p;
      ~Reset() {
        c->deadline_ = std::chrono::steady_clock::time_point::max();
        if (!p.cached) {
          sqlite3_finalize(p.stmt);
          return;
        }
        sqlite3_reset(p.stmt);
        sqlite3_clear_bindings(p.stmt);
      }
    } reset{this, p};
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
      } else if (v.is_number_unsigned()) {
        // SQLite integers are signed 64-bit; a larger one would wrap.
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX))
          return err("Value " + std::to_string(idx) + " is larger than 9223372036854775807");
        rc = sqlite3_bind_int64(stmt, idx, static_cast<sqlite3_int64>(u));
      } else if (v.is_number_integer()) {
        rc = sqlite3_bind_int64(stmt, idx, v.get<std::int64_t>());
      } else if (v.is_number_float()) {
        rc = sqlite3_bind_double(stmt, idx, v.get<double>());
      } else if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        rc = sqlite3_bind_text64(stmt, idx, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
      } else {
        return err("Value " + std::to_string(idx) + " must be text, a number, a boolean or null");
      }
      if (rc != SQLITE_OK) return error(rc);
    }
    Outcome out;
    const int cols = sqlite3_column_count(stmt);
    std::size_t answer_bytes = 2;
    timed_out_ = false;
    deadline_ = std::chrono::steady_clock::now() + limits_.statement_timeout;
    for (;;) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return error(rc);
      ordered_json row = ordered_json::object();
      for (int c = 0; c < cols; ++c) {
        const char* name = sqlite3_column_name(stmt, c);
        answer_bytes += std::strlen(name) + 4;
        switch (sqlite3_column_type(stmt, c)) {
          case SQLITE_INTEGER:
            row[name] = static_cast<std::int64_t>(sqlite3_column_int64(stmt, c));
            answer_bytes += 20;
            break;
          case SQLITE_FLOAT:
            row[name] = sqlite3_column_double(stmt, c);
            answer_bytes += 24;
            break;
          case SQLITE_NULL:
            row[name] = nullptr;
            answer_bytes += 4;
            break;
          default: {
            const auto* text = sqlite3_column_text(stmt, c);
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
            answer_bytes += json_bytes(text, text ? size : 0);
            if (answer_bytes > limits_.max_answer_bytes) return err(answer_too_large(limits_.max_answer_bytes));
            row[name] = std::string(text ? reinterpret_cast<const char*>(text) : "", text ? size : 0);
          }
        }
      }
      if (answer_bytes > limits_.max_answer_bytes) return err(answer_too_large(limits_.max_answer_bytes));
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
    if (rc != SQLITE_DONE && rc != SQLITE_OK) return error(rc);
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
  static constexpr std::size_t kCacheBytes = std::size_t{2} << 20;  // per connection
  static constexpr std::size_t kCacheableBytes = 16 * 1024;

  void clear_cache() {
    for (auto& [text, stmt] : cache_) sqlite3_finalize(stmt);
    cache_.clear();
    cache_bytes_ = 0;
  }

  // The first occurrence of `needle` in `hay` at or after `from` (at a
  // character start when `text`), or npos: memmem is linear in both lengths
  // (two-way search for long needles), where the engine's own loop compares
  // the whole needle at every position. Answers nullopt when stopped.
  static std::optional<std::size_t> find(Connection* c, std::string_view hay, std::string_view needle, std::size_t from,
                                         bool text) {
    if (needle.empty()) return from <= hay.size() ? from : std::string_view::npos;
    while (from < hay.size()) {
      const void* hit = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
      if (hit == nullptr) return std::string_view::npos;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data());
      if (!text || (static_cast<unsigned char>(hay[at]) & 0xc0) != 0x80) return at;
      // A needle that starts inside a character (not valid UTF-8) is
      // searched again past it; that loop alone could be long.
      from = at + 1;
      if (on_progress(c) != 0) return std::nullopt;
    }
    return std::string_view::npos;
  }

  static std::string_view value_bytes(sqlite3_value* v, bool blob) {
    const void* p = blob ? sqlite3_value_blob(v) : static_cast<const void*>(sqlite3_value_text(v));
    const int n = sqlite3_value_bytes(v);
    return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
  }

  static void instr_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const int t0 = sqlite3_value_type(argv[0]), t1 = sqlite3_value_type(argv[1]);
    if (t0 == SQLITE_NULL || t1 == SQLITE_NULL) return;
    const bool blobs = t0 == SQLITE_BLOB && t1 == SQLITE_BLOB;
    const std::string_view hay = value_bytes(argv[0], blobs);
    const std::string_view needle = value_bytes(argv[1], blobs);
    const auto at = find(static_cast<Connection*>(sqlite3_user_data(ctx)), hay, needle, 0, !blobs);
    if (!at) return sqlite3_result_error_code(ctx, SQLITE_INTERRUPT);
    if (*at == std::string_view::npos) return sqlite3_result_int64(ctx, 0);
    sqlite3_int64 position = 1;
    if (blobs) {
      position += static_cast<sqlite3_int64>(*at);
    } else {
      for (std::size_t i = 0; i < *at; ++i) position += (static_cast<unsigned char>(hay[i]) & 0xc0) != 0x80;
    }
    sqlite3_result_int64(ctx, position);
  }

  static void replace_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_text(argv[0]) == nullptr) return;
    const unsigned char* pattern = sqlite3_value_text(argv[1]);
    if (pattern == nullptr) return;
    if (pattern[0] == 0) return sqlite3_result_value(ctx, argv[0]);
    if (sqlite3_value_text(argv[2]) == nullptr) return;
    const std::string_view str = value_bytes(argv[0], false);
    const std::string_view pat = value_bytes(argv[1], false);
    const std::string_view rep = value_bytes(argv[2], false);
    auto* c = static_cast<Connection*>(sqlite3_user_data(ctx));
    const auto limit = static_cast<std::size_t>(sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1));
    std::string out;
    std::size_t from = 0;
    for (;;) {
      const auto at = find(c, str, pat, from, false);
      if (!at) return sqlite3_result_error_code(ctx, SQLITE_INTERRUPT);
      const std::size_t stop = *at == std::string_view::npos ? str.size() : *at;
      out.append(str.substr(from, stop - from));
      if (*at == std::string_view::npos) break;
      out.append(rep);
      from = *at + pat.size();
      if (out.size() > limit) return sqlite3_result_error_toobig(ctx);
    }
    if (out.size() > limit) return sqlite3_result_error_toobig(ctx);
    sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }

  // trim(X, Y): the characters of Y looked up in a set, not compared one by one.
  static void trim_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
    const unsigned char* chars = sqlite3_value_text(argv[1]);
    if (chars == nullptr) return;
    if (sqlite3_value_text(argv[0]) == nullptr) return;
    const std::string_view str = value_bytes(argv[0], false);
    const std::string_view set_text = value_bytes(argv[1], false);
    auto char_len = [](std::string_view t, std::size_t i) {
      std::size_t n = 1;
      while (i + n < t.size() && (static_cast<unsigned char>(t[i + n]) & 0xc0) == 0x80) ++n;
      return n;
    };
    std::unordered_set<std::string_view> set;
    for (std::size_t i = 0; i < set_text.size();) {
      const std::size_t n = char_len(set_text, i);
      set.insert(set_text.substr(i, n));
      i += n;
    }
    const int how = *static_cast<const int*>(sqlite3_user_data(ctx));
    std::size_t begin = 0, end = str.size();
    if (how & 1) {
      while (begin < end) {
        const std::size_t n = char_len(str, begin);
        if (!set.count(str.substr(begin, n))) break;
        begin += n;
      }
    }
    if (how & 2) {
      while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(str[start]) & 0xc0) == 0x80) --start;
        if (!set.count(str.substr(start, end - start))) break;
        end = start;
      }
    }
    sqlite3_result_text64(ctx, str.data() + begin, end - begin, SQLITE_TRANSIENT, SQLITE_UTF8);
  }

  static int on_progress(void* self) {
    auto* c = static_cast<Connection*>(self);
    if (c->limits_.stopping && c->limits_.stopping->load(std::memory_order_relaxed)) return 1;
    if (c->deadline_ != std::chrono::steady_clock::time_point::max() &&
        std::chrono::steady_clock::now() > c->deadline_) {
      c->timed_out_ = true;
      return 1;
    }
    return 0;
  }

  // The failure of the last call; store failures are of kind kIo.
  Error error(int rc) const {
    if (!auth_.denied.empty()) return err(ErrorKind::kInvalidArgument, auth_.denied);
    if ((rc & 0xff) == SQLITE_INTERRUPT) {
      if (timed_out_)
        return err("The statement ran longer than " + std::to_string(limits_.statement_timeout.count()) +
                   " ms and was stopped");
      return err(ErrorKind::kBusy, "The endpoint is shutting down");
    }
    const char* msg = sqlite3_errmsg(db_);
    return err(store_failure(rc) ? ErrorKind::kIo : ErrorKind::kOther, msg ? msg : sqlite3_errstr(rc));
  }

  sqlite3* db_ = nullptr;
  AuthContext auth_;
  Limits limits_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool timed_out_ = false;
  std::size_t cache_bytes_ = 0;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

class SqliteBackend final : public Backend {
 public:
  SqliteBackend(std::string path, Limits limits, std::unique_ptr<Connection> writer, int readers, struct stat identity)
      : path_(std::move(path)),
        limits_(limits),
        writer_conn_(std::move(writer)),
        max_idle_readers_(readers),
        identity_(identity) {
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

  // The store is healthy when its file is still the one opened, a read
  // answers, and the last write did not fail on the file or the disk.
  Result<void> ping() override {
    if (auto f = check_file(); !f) return f;
    std::string why;
    {
      std::lock_guard lock(health_mu_);
      why = unhealthy_;
    }
    // After a failed write only a write of real size tells that the store
    // takes writes again: a small one may fit in the last free bytes.
    if (!why.empty()) {
      Job job;
      job.probe = true;
      submit(job);
      if (!*job.result) return err(ErrorKind::kIo, why);
    }
    auto conn = acquire_reader();
    if (!conn) return conn.take_error();
    Statement probe;
    probe.sql = "SELECT count(*) FROM sqlite_schema";
    auto r = (*conn)->run(probe, {});
    release_reader(std::move(*conn));
    if (!r) return err(ErrorKind::kIo, "The database does not answer: " + r.error());
    return {};
  }

  // Healthy, ping is a stat and a read on an idle reader; unhealthy, it
  // waits for the writer's probe.
  bool ping_is_local() const override {
    {
      std::lock_guard lock(health_mu_);
      if (!unhealthy_.empty()) return false;
    }
    std::lock_guard lock(pool_mu_);
    return !idle_readers_.empty();
  }

  void shutdown() override { stop_flag_->store(true); }
  void adopt_stop_flag(std::unique_ptr<std::atomic<bool>> flag) { stop_flag_ = std::move(flag); }

  Result<Outcome> run(const Statement& st, const std::vector<json>& values) override {
    if (stop_flag_->load()) return err(ErrorKind::kBusy, "The endpoint is shutting down");
    // Read-only statements, by the engine's word, run beside the writer; a
    // long query never holds up writes.
    if (st.reads_only) {
      auto conn = acquire_reader();
      if (!conn) return conn.take_error();
      auto prepared = (*conn)->prepare(st.sql);
      if (!prepared) {
        release_reader(std::move(*conn));
        return prepared.take_error();
      }
      if (sqlite3_stmt_readonly(prepared->stmt)) {
        auto r = (*conn)->run_prepared(*prepared, values);
        release_reader(std::move(*conn));
        return r;
      }
      if (!prepared->cached) sqlite3_finalize(prepared->stmt);
      release_reader(std::move(*conn));
    }
    return write(st, values);
  }

 private:
  struct Job {
    const Statement* st = nullptr;
    const std::vector<json>* values = nullptr;
    std::optional<Result<Outcome>> result;
    // Set for an `apply` request, which runs as a transaction of its own.
    const std::vector<IdempotentWrite>* writes = nullptr;
    std::optional<Result<std::vector<ApplyOutcome>>> applied;
    bool probe = false;  // the health probe of ping
    bool lead = false;
    std::binary_semaphore done{0};  // each request wakes alone, no thundering herd
  };

  Result<Outcome> write(const Statement& st, const std::vector<json>& values) {
    Job job;
    job.st = &st;
    job.values = &values;
    submit(job);
    return std::move(*job.result);
  }

 public:
  Result<std::vector<ApplyOutcome>> apply(const std::vector<IdempotentWrite>& writes) override {
    if (stop_flag_->load()) return err(ErrorKind::kBusy, "The endpoint is shutting down");
    if (writes.empty()) return std::vector<ApplyOutcome>{};
    Job job;
    job.writes = &writes;
    submit(job);
    return std::move(*job.applied);
  }

 private:
  // Leader/follower group commit: the request that finds the writer idle
  // runs the queued writes itself (no hand-off to another thread when
  // traffic is light); requests arriving meanwhile queue up and the next
  // leader commits all of them in one transaction.
  void submit(Job& job) {
    std::unique_lock lock(mu_);
    queue_.push_back(&job);
    if (writer_busy_) {
      lock.unlock();
      job.done.acquire();
      if (!job.lead) return;
      lock.lock();
    }
    writer_busy_ = true;
    const std::size_t take = std::min<std::size_t>(queue_.size(), kMaxBatch);
    std::vector<Job*> batch(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
    lock.unlock();

    // Plain writes between two apply requests commit as one group; an apply
    // request is a transaction of its own, in its place in the order.
    for (std::size_t i = 0; i < batch.size();) {
      if (batch[i]->writes) {
        batch[i]->applied.emplace(run_apply(*batch[i]->writes));
        ++i;
        continue;
      }
      if (batch[i]->probe) {
        batch[i]->result.emplace(run_probe());
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < batch.size() && !batch[j]->writes && !batch[j]->probe) ++j;
      std::vector<Job*> group(batch.begin() + static_cast<std::ptrdiff_t>(i),
                              batch.begin() + static_cast<std::ptrdiff_t>(j));
      std::vector<Result<Outcome>> results;
      results.reserve(group.size());
      if (auto f = check_file(); !f) {
        for (std::size_t k = 0; k < group.size(); ++k) results.push_back(f.take_error());
      } else if (group.size() == 1) {
        results.push_back(writer_conn_->run(*group[0]->st, *group[0]->values));
      } else {
        run_group(group, results);
      }
      note_health(results);
      for (std::size_t k = 0; k < group.size(); ++k) group[k]->result.emplace(std::move(results[k]));
      i = j;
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
    for (Job* b : batch)
      if (b != &job) b->done.release();
  }

  // One transaction for the request: each write in its own savepoint with
  // the record of its id, so a write and its id stand or fall together, and
  // one COMMIT (one WAL sync) for all of them.
  Result<std::vector<ApplyOutcome>> run_apply(const std::vector<IdempotentWrite>& writes) {
    if (auto f = check_file(); !f) return f.take_error();
    prune_applied_ids();
    Connection& c = *writer_conn_;
    auto& ctl = c.control;
    // Writes that made the engine abandon the whole transaction are answered
    // as errors and the rest run again without them.
    std::vector<std::optional<ApplyOutcome>> abandoned(writes.size());
    for (;;) {
      std::vector<ApplyOutcome> out;
      out.reserve(writes.size());
      if (auto b = c.exec_control(ctl.begin, "BEGIN IMMEDIATE"); !b) return store_result(b.take_error());
      bool restart = false;
      for (std::size_t i = 0; i < writes.size() && !restart; ++i) {
        if (abandoned[i]) {
          out.push_back(*abandoned[i]);
          continue;
        }
        if (auto sp = c.exec_control(ctl.savepoint, "SAVEPOINT job"); !sp) return abort_apply(sp.take_error());
        auto recorded = c.run(record_id_, {json(writes[i].id)});
        if (!recorded) {
          if (!c.in_transaction() || recorded.error_kind() == ErrorKind::kIo) return abort_apply(recorded.take_error());
          (void)c.exec_control(ctl.rollback_to, "ROLLBACK TO job");
          (void)c.exec_control(ctl.release, "RELEASE job");
          out.push_back({ApplyStatus::kError, recorded.error()});
          continue;
        }
        if (recorded->affected_rows == 0) {
          (void)c.exec_control(ctl.release, "RELEASE job");
          out.push_back({ApplyStatus::kDuplicate, ""});
          continue;
        }
        auto r = c.run(*writes[i].statement, *writes[i].values);
        if (!r && r.error_kind() == ErrorKind::kIo) return abort_apply(r.take_error());
        if (!r && r.error_kind() == ErrorKind::kBusy) return abort_apply(r.take_error());
        if (!r && !c.in_transaction()) {
          abandoned[i] = ApplyOutcome{ApplyStatus::kError, r.error()};
          restart = true;
          continue;
        }
        if (!r) {
          (void)c.exec_control(ctl.rollback_to, "ROLLBACK TO job");
          (void)c.exec_control(ctl.release, "RELEASE job");
          out.push_back({ApplyStatus::kError, r.error()});
          continue;
        }
        (void)c.exec_control(ctl.release, "RELEASE job");
        out.push_back({ApplyStatus::kApplied, ""});
      }
      if (restart) continue;
      if (auto cm = c.exec_control(ctl.commit, "COMMIT"); !cm) return abort_apply(cm.take_error());
      return out;
    }
  }

  // A write as large as a template with its sample page, committed and then
  // removed: the store is healthy again once it fits.
  Result<Outcome> run_probe() {
    if (auto f = check_file(); !f) return f.take_error();
    Connection& c = *writer_conn_;
    auto made = c.run(probe_create_, {});
    if (made) made = c.run(probe_insert_, {});
    if (!made) return made;
    auto cleared = c.run(probe_delete_, {});
    if (!cleared) return cleared;
    note_health_ok();
    return Outcome{};
  }

  Result<std::vector<ApplyOutcome>> abort_apply(Error e) {
    if (writer_conn_->in_transaction()) (void)writer_conn_->exec_control(writer_conn_->control.rollback, "ROLLBACK");
    return store_result(std::move(e));
  }

  // A failure of the whole request: nothing of it is committed, and the
  // terminal sends it again. A store failure marks the store unhealthy.
  Result<std::vector<ApplyOutcome>> store_result(Error e) {
    if (e.kind == ErrorKind::kIo) mark_unhealthy("The last write failed: " + e.message);
    return Error{"Writes not committed: " + e.message, e.kind == ErrorKind::kBusy ? ErrorKind::kBusy : ErrorKind::kIo};
  }

  void note_health_ok() {
    std::lock_guard lock(health_mu_);
    if (!unhealthy_.empty()) log_line("store healthy again");
    unhealthy_.clear();
  }

  // Ids older than the retention are dropped at most once an hour, inside
  // the writer's turn (the leader), never on a reader.
  void prune_applied_ids() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_prune_ < std::chrono::hours(1)) return;
    last_prune_ = now;
    (void)writer_conn_->run(prune_ids_, {});
  }

  // One transaction for the whole batch; a statement's failure is rolled back
  // to its savepoint and reported to its own request only.
  void run_group(const std::vector<Job*>& batch, std::vector<Result<Outcome>>& results) {
    results.clear();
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
        // The engine abandoned the whole transaction (an OR ROLLBACK
        // conflict, an I/O error): nothing before this statement was
        // committed. It fails alone; the others run again without it, on
        // the database as it was before the batch.
        std::vector<Job*> rest;
        for (std::size_t k = 0; k < batch.size(); ++k)
          if (k != i) rest.push_back(batch[k]);
        std::vector<Result<Outcome>> rerun;
        if (r.error_kind() == ErrorKind::kIo) {
          for (std::size_t k = 0; k < rest.size(); ++k)
            rerun.push_back(Error{"Write not committed: " + r.error(), ErrorKind::kIo});
        } else if (rest.size() == 1) {
          rerun.push_back(c.run(*rest[0]->st, *rest[0]->values));
        } else {
          run_group(rest, rerun);
        }
        results.clear();
        for (std::size_t k = 0, m = 0; k < batch.size(); ++k)
          results.push_back(k == i ? std::move(r) : std::move(rerun[m++]));
        return;
      }
      if (!r) (void)c.exec_control(ctl.rollback_to, "ROLLBACK TO job");
      (void)c.exec_control(ctl.release, "RELEASE job");
      results.push_back(std::move(r));
    }
    if (auto cm = c.exec_control(ctl.commit, "COMMIT"); !cm) {
      (void)c.exec_control(ctl.rollback, "ROLLBACK");
      for (auto& r : results)
        if (r) r = Error{"Write not committed: " + cm.error(), cm.error_kind()};
    }
  }

  // A file that is no longer the one opened (its folder deleted, replaced)
  // would take writes that no restart sees.
  Result<void> check_file() {
    struct stat now {};
    if (::stat(path_.c_str(), &now) != 0 || now.st_ino != identity_.st_ino || now.st_dev != identity_.st_dev) {
      const std::string message =
          "The database file " + path_ + " is gone; writes are refused until the endpoint is restarted";
      mark_unhealthy(message);
      return err(ErrorKind::kIo, message);
    }
    return {};
  }

  void mark_unhealthy(const std::string& message) {
    std::lock_guard lock(health_mu_);
    if (unhealthy_ != message) log_line("store unhealthy: " + message);
    unhealthy_ = message;
  }

  // A write that failed on the file or the disk marks the store unhealthy
  // until ping's probe, a write of real size, succeeds.
  void note_health(const std::vector<Result<Outcome>>& results) {
    for (const auto& r : results) {
      if (!r && r.error_kind() == ErrorKind::kIo) {
        mark_unhealthy("The last write failed: " + r.error());
        return;
      }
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
    auto conn = Connection::open(path_, Connection::Role::kCheckpointer, Limits{});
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
    return Connection::open(path_, Connection::Role::kReader, limits_);
  }

  void release_reader(std::unique_ptr<Connection> c) {
    std::lock_guard lock(pool_mu_);
    if (static_cast<int>(idle_readers_.size()) < max_idle_readers_) idle_readers_.push_back(std::move(c));
  }

  static Statement internal(std::string sql, std::size_t placeholders) {
    Statement st;
    st.sql = std::move(sql);
    st.placeholders = placeholders;
    return st;
  }

  const Statement record_id_ = internal(
      std::string("INSERT OR IGNORE INTO ") + kAppliedWritesTable + " (id, applied_at) VALUES (?, CURRENT_TIMESTAMP)",
      1);
  static constexpr std::size_t kProbeBytes = std::size_t{4} << 20;
  const Statement probe_create_ =
      internal(std::string("CREATE TABLE IF NOT EXISTS ") + kHealthProbeTable + " (b BLOB)", 0);
  const Statement probe_insert_ = internal(
      std::string("INSERT INTO ") + kHealthProbeTable + " VALUES (zeroblob(" + std::to_string(kProbeBytes) + "))", 0);
  const Statement probe_delete_ = internal(std::string("DELETE FROM ") + kHealthProbeTable, 0);
  const Statement prune_ids_ =
      internal(std::string("DELETE FROM ") + kAppliedWritesTable + " WHERE applied_at < datetime('now', '-" +
                   std::to_string(kAppliedWriteRetentionDays) + " days')",
               0);
  std::chrono::steady_clock::time_point last_prune_{};  // leader only

  static constexpr std::size_t kMaxBatch = 128;
  static constexpr int kCheckpointPages = 1000;  // WAL pages that start a background pass
  static constexpr int kCatchUpPages = 4000;     // WAL pages at which the leader finishes the copy itself

  std::string path_;
  Limits limits_;
  std::unique_ptr<Connection> writer_conn_;
  int max_idle_readers_;
  struct stat identity_;  // the file as opened
  mutable std::mutex health_mu_;
  std::string unhealthy_;  // why, when the last write failed on the store
  std::unique_ptr<std::atomic<bool>> stop_flag_;

  mutable std::mutex pool_mu_;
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
  // Every connection of an in-memory database is a database of its own:
  // readers would never see the writer's rows.
  if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0)
    return err(ErrorKind::kInvalidArgument, "The database must be a file path, not \"" + path + "\"");
  // The shared users (PIN hashes, badges) and settings live here: the file
  // and its WAL are the service's alone, whatever the umask (SQLite gives
  // the WAL and shared-memory files the database file's mode).
  if (const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((path + suffix).c_str(), 0600);
  Limits limits;
  limits.statement_timeout = std::chrono::milliseconds(std::max(1, options.statement_timeout_ms));
  limits.max_answer_bytes = options.max_answer_bytes;
  // The stop flag lives in the backend; connections see it through the limits.
  auto stopping = std::make_unique<std::atomic<bool>>(false);
  limits.stopping = stopping.get();
  auto writer = Connection::open(path, Connection::Role::kWriter, limits);
  if (!writer) return writer.take_error();
  {
    Statement create;
    create.sql = std::string("CREATE TABLE IF NOT EXISTS ") + kAppliedWritesTable +
                 " (id TEXT PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP) WITHOUT ROWID";
    if (auto c = (*writer)->run(create, {}); !c)
      return err(ErrorKind::kIo, "Cannot prepare database " + path + ": " + c.error());
  }
  struct stat identity {};
  if (::stat(path.c_str(), &identity) != 0) return err(ErrorKind::kIo, "Cannot open database " + path);
  auto b = std::make_unique<SqliteBackend>(path, limits, std::move(writer.value()), std::max(1, options.connections),
                                           identity);
  b->adopt_stop_flag(std::move(stopping));
  return std::unique_ptr<Backend>(std::move(b));
}

}  // namespace corvane::cloud
