// The scanner log: `corvane_scanner.log` in the user's temporary folder,
// shared by the scan worker and the e-mail commands.
//
// Thread-safety: log_msg may be called from any thread and any number of
// processes at once; each entry is one append-mode write, so entries of
// different writers never interleave inside a line.
#pragma once

#include <string>

namespace corvane::scanner {

// Appends "[{seconds since 1970}] [v1.1.72] {message}\n" to the log and
// writes "{message}\n" to standard output. Never fails: a log file that
// cannot be opened or written is skipped, the standard-output line is
// written in any case.
void log_msg(const std::string& message);

// Writes one whole line to standard output (no log entry). Lines written
// from several threads never interleave.
void print_line(const std::string& line);

}  // namespace corvane::scanner
