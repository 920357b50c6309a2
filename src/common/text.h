// Small ASCII text helpers: trimming, case and hexadecimal digits.
//
// Owns nothing; every function is pure and may be called from any thread.
// None fails. Case and white space are ASCII only (the C locale's classes), so
// a UTF-8 byte above 0x7F is never changed or taken for a space.
#pragma once

#include <cassert>
#include <cctype>
#include <string>
#include <string_view>

namespace corvane {

// Without the white space (space, \t, \n, \v, \f, \r) at either end.
inline std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// A base URL without the "/" it may end with, so a path can follow it.
inline std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

inline std::string to_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline std::string to_upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

enum class HexCase { kLower, kUpper };

// Appends the two digits of one byte, the high half first.
inline void append_hex(std::string& out, unsigned char byte, HexCase letters = HexCase::kLower) {
  const char* digits = letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

// Two digits a byte, in order.
inline std::string hex_encode(std::string_view bytes, HexCase letters = HexCase::kLower) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) append_hex(out, static_cast<unsigned char>(c), letters);
  assert(out.size() == bytes.size() * 2);
  return out;
}

// The value of one hexadecimal digit of either case; -1 for any other character.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace corvane
