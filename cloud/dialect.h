// The SQL dialect layer of corvane-cloud.
//
// Terminals send two families of statements: forms composed for the endpoint
// in MySQL style (INSERT IGNORE, REPLACE INTO, backtick identifiers) and
// writes mirrored from their local SQLite store (INSERT OR REPLACE, a bare
// `key` column). translate() tokenises one statement, refuses what the
// endpoint must never run (a second statement, unknown statement kinds,
// server-side file access) and rewrites the rest for the target backend.
// Pure functions; safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvane::cloud {

enum class Dialect { kSqlite, kMariaDb };

struct Statement {
  // The text for the backend. Every placeholder is a positional `?`.
  std::string sql;
  // Upper-cased first keyword (SELECT, INSERT, ...).
  std::string verb;
  // Number of placeholders in the text.
  std::size_t placeholders = 0;
  // For `:name` statements: the name behind each `?`, in order. Empty for `?` statements.
  std::vector<std::string> names;
  bool named = false;
  // True for SELECT, WITH and PRAGMA: statements a read-only connection may
  // serve (WITH can also lead into a write, which the backend checks).
  bool reads_only = false;
};

// Statements larger than these are refused before any database sees them:
// preparing one costs time that grows faster than its length (a CASE of
// 60,000 branches takes seconds), and no deadline covers the prepare. The
// longest statement a terminal sends is a CREATE TABLE of about 300 bytes
// and 100 tokens; values travel as params, whose size these do not count.
inline constexpr std::size_t kMaxStatementBytes = 64 * 1024;
inline constexpr std::size_t kMaxStatementTokens = 4096;

// Rewrites `sql` for `target`. The error is the message answered to the terminal.
Result<Statement> translate(std::string_view sql, Dialect target);

}  // namespace corvane::cloud
