// Running a child program without a shell and collecting its output: the
// scan command starts the scan worker with it, the worker starts the engine.
//
// Owns the child's pipes for the length of one call; the child has ended
// (and been reaped) before run_process returns. Threads and failures: below.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace corvane {

struct ProcessOutput {
  int exit_status = 0;    // exit code; 128 + signal number when killed by a signal
  bool signaled = false;  // true when the child ended by a signal
  std::string out;        // everything written to standard output
  std::string err;        // everything written to standard error
};

// Starts `program` with `args` (each one argv entry, never interpreted by a
// shell), standard input from /dev/null, both output streams captured in
// full, and waits for it to end. `extra_env` entries (NAME=value) are added
// to, or replace, the inherited environment. The error is the system's
// description of why the program could not be started.
//
// Thread-safety: may be called from several threads at once; descriptors are
// close-on-exec so concurrent children do not inherit each other's pipes.
Result<ProcessOutput> run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const std::vector<std::pair<std::string, std::string>>& extra_env = {});

}  // namespace corvane
