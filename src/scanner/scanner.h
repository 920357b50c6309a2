// Scanner discovery, the scan worker and the scan command.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace corvane::scanner {

struct ScannerInfo {
  std::string id;
  std::string name;
};

// search_scanners: the scanners SANE reports, in its order.
Result<std::vector<ScannerInfo>> search_scanners();

// The body of `--scan-worker NAME`: performs one scan and returns the scan
// result text (without the SCAN_SUCCESS: prefix) or the error text.
Result<std::string> run_scan_worker(const std::string& device_name);

// scan_document: runs `self_exe --scan-worker device_id` as a child process
// and reads its answer.
Result<std::string> scan_document(const std::string& device_id, const std::filesystem::path& self_exe);

}  // namespace corvane::scanner
