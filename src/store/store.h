// The SQL access facility behind __SHELL__.sql: load / select / execute /
// close on SQLite files in the application configuration folder, with the
// migration list applied on load.
//
// Ownership: a SqlRegistry owns one open SQLite connection per loaded
// database, closed by close() or its destructor.
//
// Thread-safety: a SqlRegistry and its connections are used from one thread
// at a time (the host's bridge runs every call on its single store thread so
// the GUI thread never waits on SQLite); connections are opened without
// SQLite's own mutexes accordingly. Errors carry SQLite's own message text.
//
// Migrations: each applied migration is recorded in `_migrations` with the
// SHA-256 of its script, in the same transaction as the script itself, so a
// failure leaves neither. On every load the recorded checksums are compared
// with the scripts; a script changed after it was applied refuses the load.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

struct sqlite3;

namespace corvane::store {

struct Migration {
  std::int64_t version;
  std::string description;
  std::string sql;
};

// Migration 1, "create_initial_tables": the four core tables.
const Migration& initial_migration();

struct ExecuteResult {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
};

class SqlRegistry {
 public:
  SqlRegistry(std::filesystem::path config_dir, std::map<std::string, std::vector<Migration>> migrations);
  ~SqlRegistry();
  SqlRegistry(const SqlRegistry&) = delete;
  SqlRegistry& operator=(const SqlRegistry&) = delete;

  // `db` is "sqlite:NAME"; NAME is a file name inside the configuration folder
  // (folder parts are refused). Opening an already-open name returns it again.
  // Pending migrations for that name are applied before the answer.
  Result<std::string> load(const std::string& db);

  // `values` is an array (`$n`, `?n` and `?` by number or position) or an
  // object (`:name`, `@name`, `$name` by name); anything else is refused.
  // Rows as ordered objects keyed by column name in column order.
  Result<nlohmann::ordered_json> select(const std::string& db, const std::string& sql, const nlohmann::json& values);
  Result<ExecuteResult> execute(const std::string& db, const std::string& sql, const nlohmann::json& values);
  // `statements` is a list of {sql, values}: all of them commit together in
  // one transaction, or none does (the first failure's text is the error).
  Result<std::vector<ExecuteResult>> execute_batch(const std::string& db, const nlohmann::json& statements);
  Result<bool> close(const std::string& db);

 private:
  Result<sqlite3*> handle(const std::string& db);
  Result<void> migrate(sqlite3* conn, const std::vector<Migration>& list);

  std::filesystem::path config_dir_;
  std::map<std::string, std::vector<Migration>> migrations_;
  std::map<std::string, sqlite3*> open_;
};

}  // namespace corvane::store
