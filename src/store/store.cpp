#include "store/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <utility>

#include "common/crypto.h"
#include "common/text.h"

namespace corvane::store {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Kept byte-for-byte stable: the SHA-256 of applied migrations is recorded
// and checked on every load, and the script is what every existing store was
// created with.
const char kInitialTables[] =
    "-- Users\r\n"
    "CREATE TABLE Users (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    name TEXT NOT NULL,\r\n"
    "    role TEXT NOT NULL, -- ADMIN, MANAGER, CONSULTANT, PICKER\r\n"
    "    pin TEXT,\r\n"
    "    barcode TEXT UNIQUE,\r\n"
    "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    _sync_status TEXT DEFAULT 'pending' CHECK(_sync_status IN ('synced', 'pending', 'conflict'))\r\n"
    ");\r\n"
    "\r\n"
    "-- AuditLogs\r\n"
    "CREATE TABLE AuditLogs (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    user_id TEXT NOT NULL,\r\n"
    "    action TEXT NOT NULL,\r\n"
    "    entity_type TEXT NOT NULL,\r\n"
    "    entity_id TEXT NOT NULL,\r\n"
    "    details TEXT,\r\n"
    "    timestamp DATETIME DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    _sync_status TEXT DEFAULT 'pending' CHECK(_sync_status IN ('synced', 'pending', 'conflict')),\r\n"
    "    FOREIGN KEY(user_id) REFERENCES Users(id)\r\n"
    ");\r\n"
    "\r\n"
    "-- MasterOrders\r\n"
    "CREATE TABLE MasterOrders (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    reference_number TEXT UNIQUE NOT NULL,\r\n"
    "    supplier_name TEXT,\r\n"
    "    status TEXT DEFAULT 'PENDING', -- PENDING, STAGED, DISPATCHED\r\n"
    "    staging_bin TEXT,\r\n"
    "    total_value_zar REAL DEFAULT 0.0,\r\n"
    "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    _sync_status TEXT DEFAULT 'pending' CHECK(_sync_status IN ('synced', 'pending', 'conflict'))\r\n"
    ");\r\n"
    "\r\n"
    "-- OrderItems\r\n"
    "CREATE TABLE OrderItems (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    master_order_id TEXT NOT NULL,\r\n"
    "    sku TEXT NOT NULL,\r\n"
    "    description TEXT,\r\n"
    "    quantity_expected INTEGER NOT NULL,\r\n"
    "    quantity_received INTEGER DEFAULT 0,\r\n"
    "    quantity_dispatched INTEGER DEFAULT 0,\r\n"
    "    status TEXT DEFAULT 'PENDING', -- PENDING, RECEIVED, DAMAGED, BACKORDER, READY, DISPATCHED\r\n"
    "    unit_price_zar REAL DEFAULT 0.0,\r\n"
    "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    _sync_status TEXT DEFAULT 'pending' CHECK(_sync_status IN ('synced', 'pending', 'conflict')),\r\n"
    "    FOREIGN KEY(master_order_id) REFERENCES MasterOrders(id)\r\n"
    ");\r\n";

// Why the authorizer refused the statement being prepared on this thread;
// SQLite itself only says "not authorized".
thread_local std::string t_denied;

std::string last_error(sqlite3* db) {
  if (!t_denied.empty()) return std::exchange(t_denied, std::string());
  return sqlite3_errmsg(db);
}

// A failed step's error with the kind its SQLite code says, so a caller can
// tell a duplicate key or a locked file from any other failure without
// reading the text.
Error step_error(sqlite3* db) {
  ErrorKind kind = ErrorKind::kOther;
  switch (sqlite3_extended_errcode(db)) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY: kind = ErrorKind::kConflict; break;
    default:
      switch (sqlite3_errcode(db)) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED: kind = ErrorKind::kBusy; break;
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN: kind = ErrorKind::kIo; break;
        default: break;
      }
  }
  return err(kind, last_error(db));
}

// The page's SQL reaches this one file and nothing beside it: a script that
// could ATTACH (or VACUUM INTO, which attaches its target) would read or
// write any database the user can. The empty name is a private temporary
// database, which is what a plain VACUUM attaches.
int authorize(void*, int action, const char* a1, const char*, const char*, const char*) {
  switch (action) {
    case SQLITE_ATTACH:
      if (a1 != nullptr && *a1 == '\0') return SQLITE_OK;
      t_denied = "ATTACH is not allowed: statements may not open another database file (ATTACH, VACUUM INTO)";
      return SQLITE_DENY;
    case SQLITE_DETACH: t_denied = "DETACH is not allowed"; return SQLITE_DENY;
    default: return SQLITE_OK;
  }
}

struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { reset(); }
  void reset() {
    sqlite3_finalize(s);
    s = nullptr;
  }
};

// Binds `$n` (and `?n`) by number, plain `?` by position, `:name`/`@name` by
// member of an object. Values beyond the list bind NULL, as SQLite would.
Result<void> bind_values(sqlite3* db, sqlite3_stmt* st, const json& values) {
  int count = sqlite3_bind_parameter_count(st);
  for (int i = 1; i <= count; ++i) {
    const char* name = sqlite3_bind_parameter_name(st, i);
    const json* v = nullptr;
    if (values.is_array()) {
      std::size_t idx = static_cast<std::size_t>(i - 1);
      if (name != nullptr && (name[0] == '$' || name[0] == '?') && name[1] >= '0' && name[1] <= '9') {
        idx = static_cast<std::size_t>(std::strtoul(name + 1, nullptr, 10) - 1);
      }
      if (idx < values.size()) v = &values[idx];
    } else if (values.is_object() && name != nullptr) {
      auto it = values.find(std::string(name + 1));
      if (it != values.end()) v = &*it;
    }
    int rc = SQLITE_OK;
    if (v == nullptr || v->is_null())
      rc = sqlite3_bind_null(st, i);
    else if (v->is_boolean())
      rc = sqlite3_bind_int(st, i, v->get<bool>() ? 1 : 0);
    else if (v->is_number_integer())
      rc = sqlite3_bind_int64(st, i, v->get<std::int64_t>());
    else if (v->is_number_unsigned())
      rc = sqlite3_bind_int64(st, i, static_cast<std::int64_t>(v->get<std::uint64_t>()));
    else if (v->is_number_float())
      rc = sqlite3_bind_double(st, i, v->get<double>());
    else if (v->is_string()) {
      const auto& s = v->get_ref<const std::string&>();
      rc = sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    } else {
      std::string s = v->dump();  // arrays/objects are stored as their JSON text
      rc = sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return err(last_error(db));
  }
  return {};
}

ordered_json column_value(sqlite3_stmt* st, int c) {
  switch (sqlite3_column_type(st, c)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(st, c);
    case SQLITE_FLOAT: return sqlite3_column_double(st, c);
    case SQLITE_NULL: return nullptr;
    case SQLITE_BLOB: {
      auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, c));
      int n = sqlite3_column_bytes(st, c);
      return ordered_json(std::vector<std::uint8_t>(p, p + n));
    }
    default: {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
      int n = sqlite3_column_bytes(st, c);
      return std::string(p, static_cast<std::size_t>(n));
    }
  }
}

// Runs every statement of `sql` in turn; rows of all statements are collected.
Result<ExecuteResult> run(sqlite3* db, const std::string& sql, const json& values, ordered_json* rows) {
  const char* tail = sql.c_str();
  const char* end = tail + sql.size();
  ExecuteResult result;
  bool any = false;
  // Checked before any statement runs: a scalar would otherwise bind NULL to
  // every placeholder and write rows of nothing.
  if (!values.is_array() && !values.is_object()) {
    return err(ErrorKind::kInvalidArgument, "The statement values must be an array or an object");
  }
  while (tail < end) {
    Stmt st;
    const char* next = nullptr;
    t_denied.clear();
    if (sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &st.s, &next) != SQLITE_OK) {
      if (!t_denied.empty()) return err(ErrorKind::kInvalidArgument, last_error(db));
      return err(last_error(db));
    }
    tail = next;
    if (st.s == nullptr) continue;  // whitespace or comment
    any = true;
    if (auto b = bind_values(db, st.s, values); !b) return b.take_error();
    int cols = sqlite3_column_count(st.s);
    for (;;) {
      int rc = sqlite3_step(st.s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        // VACUUM INTO attaches its target while it runs, not when prepared.
        if (!t_denied.empty()) return err(ErrorKind::kInvalidArgument, last_error(db));
        return step_error(db);
      }
      if (rows != nullptr) {
        ordered_json row = ordered_json::object();
        for (int c = 0; c < cols; ++c) row[sqlite3_column_name(st.s, c)] = column_value(st.s, c);
        rows->push_back(std::move(row));
      }
    }
    result.rows_affected = sqlite3_changes64(db);
    result.last_insert_id = sqlite3_last_insert_rowid(db);
  }
  if (!any) return err("Statement text is empty");
  return result;
}

}  // namespace

const Migration& initial_migration() {
  static const Migration m{1, "create_initial_tables", kInitialTables};
  return m;
}

SqlRegistry::SqlRegistry(fs::path config_dir, std::map<std::string, std::vector<Migration>> migrations)
    : config_dir_(std::move(config_dir)), migrations_(std::move(migrations)) {}

SqlRegistry::~SqlRegistry() {
  for (auto& [name, conn] : open_) sqlite3_close_v2(conn);
}

namespace {

Result<void> exec(sqlite3* conn, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(conn, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string e = msg ? msg : last_error(conn);
    sqlite3_free(msg);
    return err(e);
  }
  return {};
}

Result<void> prepare(sqlite3* conn, const char* sql, Stmt& st) {
  if (sqlite3_prepare_v2(conn, sql, -1, &st.s, nullptr) != SQLITE_OK) return err(last_error(conn));
  return {};
}

// Records written before checksums were SHA-256 hold a number of the
// standard library's string hash, which is not stable across builds.
bool is_legacy_checksum(const std::string& c) {
  return !c.empty() && c.size() != 64 && c.find_first_not_of("0123456789") == std::string::npos;
}

// Applies one migration and writes its record inside one transaction.
Result<void> apply(sqlite3* conn, const Migration& m, const std::string& checksum) {
  if (auto b = exec(conn, "BEGIN"); !b) return b;
  auto fail = [conn](const std::string& e) -> Result<void> {
    sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
    return err(e);
  };
  if (auto r = exec(conn, m.sql.c_str()); !r) return fail(r.error());
  Stmt ins;
  if (auto p = prepare(conn, "INSERT INTO _migrations (version, description, checksum) VALUES (?, ?, ?)", ins); !p) {
    return fail(p.error());
  }
  if (sqlite3_bind_int64(ins.s, 1, m.version) != SQLITE_OK ||
      sqlite3_bind_text(ins.s, 2, m.description.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK ||
      sqlite3_bind_text(ins.s, 3, checksum.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK ||
      sqlite3_step(ins.s) != SQLITE_DONE) {
    return fail(last_error(conn));
  }
  if (auto c = exec(conn, "COMMIT"); !c) return fail(c.error());
  return {};
}

}  // namespace

Result<void> SqlRegistry::migrate(sqlite3* conn, const std::vector<Migration>& list) {
  if (auto t = exec(conn,
                    "CREATE TABLE IF NOT EXISTS _migrations (version INTEGER PRIMARY KEY, description TEXT NOT NULL, "
                    "installed_on DATETIME DEFAULT CURRENT_TIMESTAMP, checksum TEXT NOT NULL)");
      !t) {
    return t;
  }
  for (const auto& m : list) {
    const std::string checksum = sha256_hex(m.sql);
    Stmt q;
    if (auto p = prepare(conn, "SELECT checksum FROM _migrations WHERE version = ?", q); !p) return p;
    if (sqlite3_bind_int64(q.s, 1, m.version) != SQLITE_OK) return err(last_error(conn));
    int rc = sqlite3_step(q.s);
    if (rc == SQLITE_ROW) {
      const char* raw = reinterpret_cast<const char*>(sqlite3_column_text(q.s, 0));
      std::string recorded = raw ? raw : "";
      if (recorded == checksum) continue;
      if (is_legacy_checksum(recorded)) {
        Stmt up;
        if (auto p = prepare(conn, "UPDATE _migrations SET checksum = ? WHERE version = ?", up); !p) return p;
        if (sqlite3_bind_text(up.s, 1, checksum.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK ||
            sqlite3_bind_int64(up.s, 2, m.version) != SQLITE_OK || sqlite3_step(up.s) != SQLITE_DONE) {
          return err(last_error(conn));
        }
        continue;
      }
      return err(ErrorKind::kInvalidArgument,
                 "migration " + std::to_string(m.version) + " was changed after it was applied (checksum mismatch)");
    }
    if (rc != SQLITE_DONE) return err(last_error(conn));
    q.reset();  // the read must end before the migration's transaction begins
    if (auto a = apply(conn, m, checksum); !a) {
      return err("migration " + std::to_string(m.version) + " was not applied: " + a.error());
    }
  }
  return {};
}

namespace {
// Asks for WAL and checks that SQLite agreed: it answers with the mode in
// force, which stays the old one where WAL cannot work.
Result<void> journal_mode_wal(sqlite3* conn) {
  Stmt st;
  if (auto p = prepare(conn, "PRAGMA journal_mode=WAL", st); !p) return p;
  if (sqlite3_step(st.s) != SQLITE_ROW) return err(last_error(conn));
  const char* raw = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0));
  std::string mode = raw ? raw : "";
  if (mode != "wal")
    return err(ErrorKind::kIo, "the WAL journal mode is not available (the file keeps \"" + mode + "\")");
  st.reset();
  return exec(conn, "PRAGMA synchronous=NORMAL");
}
}  // namespace

Result<std::string> SqlRegistry::load(const std::string& db) {
  const std::string prefix = "sqlite:";
  if (db.rfind(prefix, 0) != 0) return err("Unsupported database address: " + db);
  std::string name = db.substr(prefix.size());
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return err("Database name must be a file name: " + db);
  }
  if (open_.count(db) != 0) return db;
  if (config_dir_.empty()) return err("The application configuration folder could not be resolved");
  std::error_code ec;
  fs::create_directories(config_dir_, ec);
  // The store holds users' PIN hashes, badges and sealed settings: the
  // folder and its files are the user's alone (the WAL and shared-memory
  // files take the database file's mode when SQLite makes them).
  fs::permissions(config_dir_, fs::perms::owner_all, fs::perm_options::replace, ec);
  sqlite3* conn = nullptr;
  fs::path file = config_dir_ / name;
  if (const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path part = file;
    part += suffix;
    if (fs::exists(part, ec))
      fs::permissions(part, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  }
  if (sqlite3_open_v2(file.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    std::string e = conn ? last_error(conn) : "out of memory";
    sqlite3_close_v2(conn);
    return err("unable to open database file " + file.string() + ": " + e);
  }
  sqlite3_busy_timeout(conn, 5000);
  sqlite3_set_authorizer(conn, authorize, nullptr);
  // WAL keeps readers off the writer's back and survives power loss with
  // synchronous NORMAL; a terminal's writes are small and frequent.
  if (auto mode = journal_mode_wal(conn); !mode) {
    sqlite3_close_v2(conn);
    return err("unable to use database file " + file.string() + ": " + mode.error());
  }
  // A replaced value (a setting's plain text before it was sealed) is
  // overwritten in the file instead of left in a free page.
  (void)exec(conn, "PRAGMA secure_delete=ON");
  if (auto it = migrations_.find(db); it != migrations_.end()) {
    if (auto m = migrate(conn, it->second); !m) {
      sqlite3_close_v2(conn);
      return m.take_error();
    }
  }
  open_[db] = conn;
  return db;
}

Result<sqlite3*> SqlRegistry::handle(const std::string& db) {
  auto it = open_.find(db);
  if (it == open_.end()) return err("database " + db + " not loaded");
  return it->second;
}

Result<ordered_json> SqlRegistry::select(const std::string& db, const std::string& sql, const json& values) {
  auto h = handle(db);
  if (!h) return h.take_error();
  ordered_json rows = ordered_json::array();
  auto r = run(*h, sql, values, &rows);
  if (!r) return r.take_error();
  return rows;
}

namespace {
// After a change to the settings, the WAL still holds the pages as they were
// (a plain value before it was sealed): copying it back and emptying it
// leaves the old text nowhere.
void forget_old_settings(sqlite3* conn, const std::string& sql) {
  static const std::string kTable = "systemsettings";
  if (to_lower(sql).find(kTable) == std::string::npos || sqlite3_get_autocommit(conn) == 0) return;
  sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}
}  // namespace

Result<ExecuteResult> SqlRegistry::execute(const std::string& db, const std::string& sql, const json& values) {
  auto h = handle(db);
  if (!h) return h.take_error();
  auto r = run(*h, sql, values, nullptr);
  if (r) forget_old_settings(*h, sql);
  return r;
}

Result<std::vector<ExecuteResult>> SqlRegistry::execute_batch(const std::string& db, const json& statements) {
  if (!statements.is_array() || statements.empty()) return err("A batch is a non-empty list of statements");
  for (const auto& s : statements) {
    if (!s.is_object() || !s.contains("sql") || !s["sql"].is_string())
      return err("Each statement of a batch needs its sql text");
  }
  auto h = handle(db);
  if (!h) return h.take_error();
  sqlite3* conn = *h;
  if (sqlite3_get_autocommit(conn) == 0) return err("A batch cannot run inside an open transaction");
  if (auto b = exec(conn, "BEGIN IMMEDIATE"); !b) return b.take_error();
  std::vector<ExecuteResult> out;
  out.reserve(statements.size());
  for (const auto& s : statements) {
    auto r = run(conn, s["sql"].get<std::string>(), s.contains("values") ? s["values"] : json::array(), nullptr);
    if (!r) {
      // A statement may already have ended the transaction (ON CONFLICT ROLLBACK).
      if (sqlite3_get_autocommit(conn) == 0) sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
      return r.take_error();
    }
    if (sqlite3_get_autocommit(conn) != 0)
      return err("A statement of a batch ended its transaction; the statements before it stand alone");
    out.push_back(*r);
  }
  if (auto c = exec(conn, "COMMIT"); !c) {
    sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
    return c.take_error();
  }
  for (const auto& st : statements) forget_old_settings(conn, st["sql"].get<std::string>());
  return out;
}

Result<bool> SqlRegistry::close(const std::string& db) {
  auto it = open_.find(db);
  if (it == open_.end()) return false;
  sqlite3_close_v2(it->second);
  open_.erase(it);
  return true;
}

}  // namespace corvane::store
