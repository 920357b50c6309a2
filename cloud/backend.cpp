#include "cloud/backend.h"

namespace corvane::cloud {

std::string answer_too_large(std::size_t limit) {
  return "The answer is larger than " + std::to_string(limit) + " bytes; ask for fewer rows or columns";
}

Result<std::unique_ptr<Backend>> open_backend(const std::string& database, const BackendOptions& options) {
  if (database.rfind("mariadb://", 0) == 0) return open_mariadb_backend(database, options);
  if (database.empty()) return err("No database configured");
  return open_sqlite_backend(database, options);
}

}  // namespace corvane::cloud
