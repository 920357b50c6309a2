// The scan-worker run mode of the terminal, reduced to what scan_document
// tests need: `scanner_test_worker --scan-worker NAME`, configured from the
// environment the test gives the child.
#include <cstdlib>
#include <cstring>

#include "common/paths.h"
#include "scanner/scanner.h"

int main(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "--scan-worker") != 0) return 2;
  auto env = corvane::PathEnvironment::from_process();
  corvane::scanner::ScanOptions options;
  options.tmpdir = env.tmpdir;
  const char* app_id = std::getenv("CORVANE_APP_IDENTIFIER");
  options.data_dir = corvane::resolve_app_dirs(app_id ? app_id : "test.corvane", env).data;
  std::error_code ec;
  options.self_exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return corvane::scanner::scan_worker_main(argv[2], options);
}
