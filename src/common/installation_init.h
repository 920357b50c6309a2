// First-run set-up of an installation file: a random initial
// super-administrator PIN and badge, so that a freshly installed terminal has
// someone who can log in.
//
// Owns nothing between calls; called once, by `corvane --init-installation`,
// from its main thread. Failures are Results with the text printed to the
// person running the command.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace corvane {

struct InitialSuperadmin {
  std::string pin;    // six digits
  std::string badge;  // "SA-" and seven digits: ten characters
};

// A PIN and badge from the system's cryptographic random source.
Result<InitialSuperadmin> random_superadmin();

// `text` (an installation file) with `who` as its [superadmin] pin and badge:
// earlier pin and badge lines of that section are dropped, every other line
// is kept as it was.
std::string with_superadmin(const std::string& text, const InitialSuperadmin& who);

// Writes `who` into the installation file at `file`, creating it and its
// folder when missing. The file ends up with mode 0600 (it holds secrets) and
// is replaced in one step, so a failure leaves the old file whole. Refused
// (kInvalidArgument) when the file already names a PIN: that PIN may be the only way
// in, and overwriting it is left to a person editing the file.
Result<void> write_initial_superadmin(const std::filesystem::path& file, const InitialSuperadmin& who);

}  // namespace corvane
