// The SQL access facility behind __SHELL__.sql: load / select / execute /
// close on SQLite files in the application configuration folder, with the
// migration list applied on load.
//
// Thread-safety: a SqlRegistry is used from one thread at a time (the host
// runs every call on its store thread so the GUI thread never waits on
// SQLite). Errors carry SQLite's own message text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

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

  // Rows as ordered objects keyed by column name in column order.
  Result<nlohmann::ordered_json> select(const std::string& db, const std::string& sql, const nlohmann::json& values);
  Result<ExecuteResult> execute(const std::string& db, const std::string& sql, const nlohmann::json& values);
  Result<bool> close(const std::string& db);

  std::vector<std::string> open_databases() const;

 private:
  Result<sqlite3*> handle(const std::string& db);
  Result<void> migrate(sqlite3* conn, const std::vector<Migration>& list);

  std::filesystem::path config_dir_;
  std::map<std::string, std::vector<Migration>> migrations_;
  std::map<std::string, sqlite3*> open_;
};

}  // namespace corvane::store
