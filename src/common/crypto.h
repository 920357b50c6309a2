// SHA-256 as hexadecimal, HKDF-SHA-256 and a constant-time comparison
// (OpenSSL), and libsodium's one-time start-up.
//
// Owns nothing; pure functions, callable from any thread. Only the key
// derivation can fail (the library refused), and says so with nullopt.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Lower-case hexadecimal SHA-256 of the bytes (the stored form of PINs).
std::string sha256_hex(std::string_view bytes);

// `length` bytes of key derived from `ikm` by HKDF-SHA-256 with the given
// salt and info labels; nullopt when the library refuses.
std::optional<std::string> hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                       std::size_t length);

// Constant-time comparison for secrets (API keys).
bool secure_equals(std::string_view a, std::string_view b);

// Starts libsodium once per process (any thread may ask first); false when
// the library refused, and then on every later call.
bool sodium_ready();

}  // namespace corvane
