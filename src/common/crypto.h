// SHA-256 as hexadecimal and a constant-time comparison (OpenSSL).
//
// Owns nothing; pure functions, callable from any thread. Neither fails.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// Lower-case hexadecimal SHA-256 of the bytes (the stored form of PINs).
std::string sha256_hex(std::string_view bytes);

// Constant-time comparison for secrets (API keys).
bool secure_equals(std::string_view a, std::string_view b);

}  // namespace corvane
