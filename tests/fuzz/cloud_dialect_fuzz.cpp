// The endpoint's SQL dialect layer: one statement per input, translated for
// both backends. What the layer accepts must be one statement that the
// layer itself accepts again unchanged (the text that runs is the text that
// was checked), with the placeholders it counted; on SQLite, the engine
// itself must agree on the statement's end and its placeholders.
#include <sqlite3.h>

#include <cctype>

#include "cloud/dialect.h"
#include "fuzz_check.h"

using namespace corvane::cloud;

namespace {

sqlite3* g_db = nullptr;

void check(std::string_view sql, Dialect d) {
  auto st = translate(sql, d);
  if (!st) {
    FUZZ_CHECK(!st.error().empty(), "empty error");
    return;
  }
  const char* name = d == Dialect::kSqlite ? "sqlite" : "mariadb";
  FUZZ_CHECK(st->sql.find('\0') == std::string::npos, "%s: NUL in output", name);
  FUZZ_CHECK(!st->named || st->names.size() == st->placeholders, "%s: names %zu vs %zu", name, st->names.size(),
             st->placeholders);
  FUZZ_CHECK(st->named || st->names.empty(), "%s: names without named", name);
  auto again = translate(st->sql, d);
  FUZZ_CHECK(again, "%s: own output refused: %s\nin:  %s\nout: %s", name, again.error().c_str(),
             std::string(sql).c_str(), st->sql.c_str());
  FUZZ_CHECK(again->sql == st->sql, "%s: not a fixed point\nin:   %s\nout:  %s\nout2: %s", name,
             std::string(sql).c_str(), st->sql.c_str(), again->sql.c_str());
  FUZZ_CHECK(again->placeholders == st->placeholders, "%s: placeholders %zu then %zu\n%s", name, st->placeholders,
             again->placeholders, st->sql.c_str());
  // REPLACE and INSERT OR REPLACE trade places between the dialects.
  auto insert_like = [](const std::string& v) { return v == "INSERT" || v == "REPLACE"; };
  const bool same_verb = again->verb == st->verb || (insert_like(st->verb) && insert_like(again->verb));
  FUZZ_CHECK(same_verb && again->reads_only == st->reads_only, "%s: verb %s then %s", name, st->verb.c_str(),
             again->verb.c_str());
  FUZZ_CHECK(!again->named, "%s: output still has names", name);

  if (d != Dialect::kSqlite) return;
  // SQLite's own tokenizer, whatever the tables: the text has no statement
  // end of its own, and one `;` ends it (a trigger body needs END as well).
  FUZZ_CHECK(!sqlite3_complete(st->sql.c_str()), "sqlite sees a statement end inside: %s", st->sql.c_str());
  std::string upper_sql = st->sql;
  for (auto& c : upper_sql) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper_sql.find("TRIGGER") == std::string::npos) {
    FUZZ_CHECK(sqlite3_complete((st->sql + ";").c_str()), "sqlite reads past the end of: %s", st->sql.c_str());
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(g_db, st->sql.c_str(), static_cast<int>(st->sql.size()), &stmt, &tail);
  if (rc == SQLITE_OK && stmt != nullptr) {
    const int params = sqlite3_bind_parameter_count(stmt);
    FUZZ_CHECK(static_cast<std::size_t>(params) == st->placeholders, "sqlite sees %d placeholders, layer %zu: %s",
               params, st->placeholders, st->sql.c_str());
    // Nothing but white space may follow the one statement.
    std::string_view rest(tail, st->sql.data() + st->sql.size() - tail);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == ';' || rest.front() == '\n' ||
                             rest.front() == '\t' || rest.front() == '\r' || rest.front() == '\f'))
      rest.remove_prefix(1);
    FUZZ_CHECK(rest.empty(), "sqlite reads a second statement: [%s] in %s", std::string(rest).c_str(), st->sql.c_str());
  }
  sqlite3_finalize(stmt);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (sqlite3_open(":memory:", &g_db) != SQLITE_OK) std::abort();
  // Tables the seeds name, so their statements prepare.
  sqlite3_exec(g_db,
               "CREATE TABLE t(id INTEGER PRIMARY KEY, \"key\" TEXT, value TEXT, name TEXT);"
               "CREATE TABLE SystemSettings(\"key\" TEXT PRIMARY KEY, value TEXT);",
               nullptr, nullptr, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sql(reinterpret_cast<const char*>(data), size);
  check(sql, Dialect::kSqlite);
  check(sql, Dialect::kMariaDb);
  return 0;
}
