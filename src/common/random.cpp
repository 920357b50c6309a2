/*
 * Draws bytes from OpenSSL's RAND_bytes. secure_random_bytes reports a failed draw as nullopt, and
 * random_token_bytes turns that failure into an abort after one line on standard error.
 */
#include "common/random.h"

#include <openssl/rand.h>

#include <cassert>
#include <climits>
#include <cstdlib>
#include <iostream>

namespace corvane {

std::optional<std::string> secure_random_bytes(std::size_t count) {
  assert(count <= INT_MAX);
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) return std::nullopt;
  return out;
}

std::string random_token_bytes(std::size_t count) {
  auto bytes = secure_random_bytes(count);
  if (!bytes) {
    std::cerr << "The system's secure random source failed" << std::endl;
    std::abort();
  }
  return std::move(*bytes);
}

}  // namespace corvane
