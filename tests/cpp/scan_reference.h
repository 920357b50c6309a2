// The page check and preparation done literally, step by step: every file
// written is read back and every recognition and orientation detection made.
// Slower; the tests and the scan benchmark hold the worker's faster run
// (scanner/worker.h) against it.
#pragma once

#include <filesystem>

#include "scanner/worker.h"

namespace corvane::scanner::reference {

PageCheck check_orientation(const std::filesystem::path& image_path);
PreparedPage prepare_page(const std::filesystem::path& image_path, bool upside_down,
                          const std::filesystem::path& out_dir, std::size_t index);

}  // namespace corvane::scanner::reference
