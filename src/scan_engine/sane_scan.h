// The device side of corvane-scan-engine: finds the SANE device, sets it up
// as the options ask and scans pages until the source is empty, handing each
// page to scan_engine.h to assemble and write. Ends the process with the
// engine's exit status when the device fails or stops answering.
//
// Owns libsane and the open device for the length of the call. Called once,
// from the engine's main thread: libsane is never entered from two threads.
#pragma once

#include "scan_engine/scan_engine.h"

namespace corvane::scan_engine {

// Scans with `options` and returns the exit status: kExitPages once at least
// one page is written. Progress lines ("Scanned page {n}: {path}", "Scanned
// {n} page(s).") go to standard output, messages to standard error, both with
// control characters escaped: they quote the device name, which the network
// supplied.
int scan_pages(const Options& options);

// Writes the message as one line on standard error and ends the process with
// `exit_status`.
[[noreturn]] void fail(int exit_status, const std::string& message);

}  // namespace corvane::scan_engine
