// scan_document: one scan in a child process of the terminal's executable.
#include <exception>
#include <string>
#include <string_view>

#include "common/paths.h"
#include "common/process.h"
#include "scanner/rules.h"
#include "scanner/scanner.h"

namespace corvane::scanner {

namespace {
// The worker's answer is the last line it writes. Every line before it is
// progress text, which quotes names a scanner advertises over the network;
// a line there that looks like an answer is not the worker's.
std::string_view final_line(std::string_view out) {
  if (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  std::size_t start = out.rfind('\n');
  return start == std::string_view::npos ? out : out.substr(start + 1);
}
}  // namespace

Result<std::string> scan_document(const std::string& device_id, const std::filesystem::path& self_exe,
                                  bool omp_thread_limit_given) {
  if (self_exe.empty()) return err(ErrorKind::kNotFound, "Failed to get exe path: " + os_error_text(ENOENT));
  try {
    std::vector<std::pair<std::string, std::string>> env;
    // Tesseract's OpenMP threads make each page several times slower when
    // pages already run in parallel; the limit must be in place before the
    // child loads the library, so it is set in the child's environment.
    if (!omp_thread_limit_given) env.emplace_back("OMP_THREAD_LIMIT", "1");
    auto child = run_process(self_exe, {"--scan-worker", device_id}, env);
    if (!child) return err(ErrorKind::kExternal, "Failed to execute scanner worker: " + child.error());
    auto answer = read_worker_answer(child->exit_status, final_line(child->out), child->err);
    // A worker killed by a signal writes nothing; an empty text would leave
    // the person with "An error occurred during scan: " and no reason.
    if (!answer && answer.error().empty()) {
      return err(ErrorKind::kExternal,
                 "The scan worker stopped without an answer (exit status " + std::to_string(child->exit_status) + ")");
    }
    return answer;
  } catch (const std::exception& e) {
    return err(std::string("Task failed: ") + e.what());
  }
}

}  // namespace corvane::scanner
