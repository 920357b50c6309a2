#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include "common/text.h"

namespace corvane {

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

bool secure_equals(std::string_view a, std::string_view b) {
  // Length is not secret (keys have a fixed form); contents are compared in
  // constant time.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace corvane
