// One-line diagnostics on standard error, safe from any thread. Callers never
// pass the API key or statement values.
#pragma once

#include <string_view>

namespace corvane::cloud {

void log_line(std::string_view text);

}  // namespace corvane::cloud
