/*
 * Each scanner entry point does no work and answers the same error text for discovery, the worker
 * and the scan command.
 */
#include "scanner/scanner.h"

namespace corvane::scanner {

namespace {
const char kUnavailable[] = "Scanning is not available in this build.";
}

Result<std::vector<ScannerInfo>> search_scanners() { return err(kUnavailable); }
Result<std::string> run_scan_worker(const std::string&) { return err(kUnavailable); }
Result<std::string> scan_document(const std::string&, const std::filesystem::path&) { return err(kUnavailable); }

}  // namespace corvane::scanner
