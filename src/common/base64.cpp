/*
 * Encodes bytes as standard base64 with "=" padding. Decodes it back by collecting 6-bit values
 * and emitting a byte each time eight bits are ready. Both directions use the same alphabet table.
 */
#include "common/base64.h"

#include <array>

namespace corvane {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(const unsigned char* p, std::size_t n) {
  std::string out;
  // There are four characters for each started group of three bytes, so 5 bytes reserve 8.
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A tail of one byte gives two characters and "==", so "M" (0x4D) becomes "TQ=="; a tail of two
  // bytes gives three characters and "=", so "Ma" becomes "TWE=".
  if (n - i == 1) {
    unsigned v = p[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  return encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string base64_encode(const std::vector<std::uint8_t>& bytes) { return encode(bytes.data(), bytes.size()); }

Result<std::string> base64_decode(std::string_view text) {
  // The reverse table is rebuilt on every call; -1 marks bytes outside the alphabet.
  std::array<int, 256> rev{};
  rev.fill(-1);
  for (int i = 0; i < 64; ++i) rev[static_cast<unsigned char>(kAlphabet[i])] = i;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int bits = 0;
  bool padding = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    // After an "=", whitespace and further "=" are still accepted, but any alphabet character
    // fails.
    if (c == '=') {
      padding = true;
      continue;
    }
    int v = rev[static_cast<unsigned char>(c)];
    if (v < 0 || padding) return err("Invalid base64 data");
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    // Tracing "TWE=": T and W give twelve bits, which emit 'M' and leave four; E emits 'a' and
    // leaves two, which are dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace corvane
