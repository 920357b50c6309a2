// Scanner discovery, the scan worker and the scan command.
//
// The window process calls search_scanners and scan_document; the scan
// itself runs in a child process (`corvane --scan-worker NAME`), whose entry
// calls run_scan_worker. Errors are the texts shown to the user.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace corvane::scanner {

struct ScannerInfo {
  std::string id;    // SANE device name, e.g. "genesys:libusb:001:004"
  std::string name;  // vendor and model as SANE reports them; passed back as deviceId
};

// search_scanners: the scanners SANE reports, in its order, without
// de-duplication; [] when there is none. Blocks the calling thread while a
// discovery thread of its own asks SANE; safe to call from several threads.
// Errors: SANE's status text, or "Scanner thread panicked".
Result<std::vector<ScannerInfo>> search_scanners();

// The body of `--scan-worker NAME`: performs one scan and returns the scan
// result text (without the SCAN_SUCCESS: prefix) or the error text. Writes
// progress lines to standard output and the scanner log. Takes the per-user
// scan lock for its duration; call once per process.
Result<std::string> run_scan_worker(const std::string& device_name);

// scan_document: runs `self_exe --scan-worker device_id` as a child process
// (no shell; the name is one argument), waits for it without time limit and
// reads its answer. Blocks: call it on a thread meant for blocking work.
Result<std::string> scan_document(const std::string& device_id, const std::filesystem::path& self_exe);

}  // namespace corvane::scanner
