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
#include "scanner/engine.h"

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

// What a scan worker needs from its installation, resolved by the host once.
struct ScanOptions {
  std::string tmpdir;              // $TMPDIR as the host read it ("" = the private /tmp folder)
  std::filesystem::path data_dir;  // the application data folder ("" = unresolved)
  std::filesystem::path self_exe;  // the running executable: the engine archive is searched from here
};

// The body of `--scan-worker NAME`: performs one scan and returns the scan
// result text (without the SCAN_SUCCESS: prefix) or the error text. Writes
// progress lines to standard output and the scanner log. Takes the per-user
// scan lock for its duration; call once per process.
Result<std::string> run_scan_worker(const std::string& device_name, const ScanOptions& options);

// The whole `--scan-worker NAME` run mode: run_scan_worker, then its answer
// in the form read_worker_answer (rules.h) reads: "SCAN_SUCCESS:{result}" on
// standard output, or the error text as one line on standard error. Then a
// fixed 250 ms pause before the exit status is returned (0 or 1): the pause
// is part of the worker's observable behaviour and is kept as it is.
int scan_worker_main(const std::string& device_name, const ScanOptions& options);

// scan_document: runs `self_exe --scan-worker device_id` as a child process
// (no shell; the name is one argument), waits for it without time limit and
// reads its answer from the last line of its standard output only: earlier
// lines are progress text and may quote what a scanner calls itself.
// Blocks: call it on a thread meant for blocking work. Unless the terminal
// was started with OMP_THREAD_LIMIT set (`omp_thread_limit_given`, read once
// at start-up), the child gets OMP_THREAD_LIMIT=1.
Result<std::string> scan_document(const std::string& device_id, const std::filesystem::path& self_exe,
                                  bool omp_thread_limit_given = false);

}  // namespace corvane::scanner
