// The scan-worker run mode of the terminal, reduced to what scan_document
// tests need: `scanner_test_worker --scan-worker NAME`.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "scanner/scanner.h"

int main(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "--scan-worker") != 0) return 2;
  auto result = corvane::scanner::run_scan_worker(argv[2]);
  if (result) {
    std::printf("SCAN_SUCCESS:%s\n", result->c_str());
  } else {
    std::fprintf(stderr, "%s\n", result.error().c_str());
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  return result ? 0 : 1;
}
