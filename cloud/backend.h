// A database behind corvane-cloud.
//
// run() executes one translated statement with its values (already ordered to
// match the `?` placeholders) and returns the result rows and the number of
// rows changed. A write is committed durably before run() returns. Backends
// are shared by every request thread: run() and ping() are thread-safe.
// Errors are the message answered to the terminal; ErrorKind::kBusy marks one
// that never reached the database, so running the same call again is safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/dialect.h"
#include "common/result.h"

namespace corvane::cloud {

struct Outcome {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();  // objects keyed by column name
  std::int64_t affected_rows = 0;
};

// One write of an `apply` request: the id its terminal gave it, which stays
// the same across retries, and its translated statement with its values.
struct IdempotentWrite {
  std::string id;
  const Statement* statement = nullptr;
  const std::vector<nlohmann::json>* values = nullptr;
};

enum class ApplyStatus { kApplied, kDuplicate, kError };

struct ApplyOutcome {
  ApplyStatus status = ApplyStatus::kError;
  std::string message;  // why, for kError
};

// The endpoint's own record of applied write ids, in the shared database.
inline constexpr char kAppliedWritesTable[] = "AppliedWrites";
// The table a SQLite store's ping writes to after a failed write.
inline constexpr char kHealthProbeTable[] = "EndpointHealthProbe";
// Ids are kept at least this long; older ones may be pruned.
inline constexpr int kAppliedWriteRetentionDays = 35;

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Dialect dialect() const = 0;
  virtual Result<Outcome> run(const Statement& st, const std::vector<nlohmann::json>& values) = 0;
  // Runs each write at most once, in order: a write and the record of its id
  // commit together or not at all, and a write whose id is already recorded
  // is not run again (kDuplicate). A statement that fails is rolled back with
  // its id and answered kError; the writes after it still run. Every outcome
  // is durable before apply() returns. An error of the whole call (the store
  // failing, shutting down) means some writes may not have committed:
  // sending the same writes again is safe and is what the caller should do.
  virtual Result<std::vector<ApplyOutcome>> apply(const std::vector<IdempotentWrite>& writes) = 0;
  // Succeeds when the store answers and can take writes: a store whose last
  // write failed, or whose file is gone, reports why.
  virtual Result<void> ping() = 0;
  // True when ping() would now answer from this process alone in a few
  // microseconds, waiting on no other thread or server (an I/O thread may
  // then run it in place). Thread-safe; a hint, never a promise of success.
  virtual bool ping_is_local() const { return false; }
  // Stops running statements and refuses new ones; for shutting down.
  virtual void shutdown() = 0;
  // A description for the start-up log, without secrets.
  virtual std::string describe() const = 0;
};

struct BackendOptions {
  // Connections kept for concurrent reads (SQLite) or statements (MariaDB).
  int connections = 16;
  // The longest a statement may run before it is stopped.
  int statement_timeout_ms = 10000;
  // The largest answer (rows as JSON) a query may produce.
  std::size_t max_answer_bytes = std::size_t{32} << 20;
};

// The failure text of a query whose answer would pass `limit` bytes.
std::string answer_too_large(std::size_t limit);

// Opens the backend named by a database address: a `mariadb://` address or a
// SQLite file path (created when missing).
Result<std::unique_ptr<Backend>> open_backend(const std::string& database, const BackendOptions& options);

Result<std::unique_ptr<Backend>> open_sqlite_backend(const std::string& path, const BackendOptions& options);
Result<std::unique_ptr<Backend>> open_mariadb_backend(const std::string& address, const BackendOptions& options);

}  // namespace corvane::cloud
