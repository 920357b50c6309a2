// Base64 in the standard alphabet, for key files, stored secrets and bytes
// that cross the bridge.
//
// Owns nothing; pure functions, callable from any thread. Only decoding can
// fail: a Result whose text says which character or length is wrong.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvane {

// Standard alphabet ("+", "/"), "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);
std::string base64_encode(const std::vector<std::uint8_t>& bytes);
// Accepts the standard alphabet with or without padding; whitespace is skipped.
Result<std::string> base64_decode(std::string_view text);

}  // namespace corvane
