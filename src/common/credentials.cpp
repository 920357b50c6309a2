/*
 * Turns PINs into argon2id strings through libsodium and badge codes into prefixed HMAC-SHA-256
 * digests, and checks stored values of either kind, giving kLegacy for old unkeyed forms. The
 * badge key is derived from the cloud API key in the constructor when that succeeds. Otherwise it
 * comes from a key file that is read on first use under the mutex and then cached. Both keys are
 * wiped when the object is destroyed.
 */
#include "common/credentials.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <array>

#include "common/crypto.h"
#include "common/key_file.h"
#include "common/text.h"

namespace corvane {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kArgonPrefix = "$argon2id$";
constexpr std::string_view kCloudPrefix = "CVXB1C:";
constexpr std::string_view kLocalPrefix = "CVXB1L:";
constexpr char kKeyFileName[] = "badge_key";
// Labels of their own: the badge key must never equal the settings key.
constexpr std::string_view kHkdfSalt = "za.co.corvane.users";
constexpr std::string_view kHkdfInfo = "Users badge HMAC key v1";

// HMAC reports the MAC length in len (32 for SHA-256), so only that part of the buffer is
// hex-encoded.
std::string hmac_hex(const std::string& key, std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac.data(), &len);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), len));
}

}  // namespace

CredentialHasher::CredentialHasher(std::string_view cloud_api_key, fs::path local_data)
    : local_data_(std::move(local_data)) {
  // If the derivation fails, cloud_key_ stays empty and badges fall back to the file key.
  if (!cloud_api_key.empty()) cloud_key_ = hkdf_sha256(cloud_api_key, kHkdfSalt, kHkdfInfo, 32);
}

CredentialHasher::~CredentialHasher() {
  if (cloud_key_) OPENSSL_cleanse(cloud_key_->data(), cloud_key_->size());
  if (file_key_) OPENSSL_cleanse(file_key_->data(), file_key_->size());
}

Result<std::string> CredentialHasher::hash_pin(std::string_view pin) {
  if (!sodium_ready()) return err("The cryptography library could not be initialised");
  char out[crypto_pwhash_STRBYTES];
  // Uses 3 passes and 32 MiB of memory; the output text carries its own salt and parameters.
  if (crypto_pwhash_str_alg(out, pin.data(), pin.size(), kOpsLimit, kMemLimit, crypto_pwhash_ALG_ARGON2ID13) != 0)
    return err("The PIN could not be protected: out of memory");
  return std::string(out);
}

CredentialMatch CredentialHasher::verify_pin(std::string_view stored, std::string_view pin) {
  if (stored.substr(0, kArgonPrefix.size()) == kArgonPrefix) {
    if (!sodium_ready()) return CredentialMatch::kNo;
    // The stored hash is copied because libsodium reads it as a NUL-terminated string.
    const std::string text(stored);
    return crypto_pwhash_str_verify(text.c_str(), pin.data(), pin.size()) == 0 ? CredentialMatch::kYes
                                                                               : CredentialMatch::kNo;
  }
  // This check comes before the legacy comparison, because an empty PIN would otherwise match an
  // empty stored value.
  if (stored.empty()) return CredentialMatch::kNo;
  if (secure_equals(stored, sha256_hex(pin)) || secure_equals(stored, pin)) return CredentialMatch::kLegacy;
  return CredentialMatch::kNo;
}

Result<std::string> CredentialHasher::key(bool cloud) {
  if (cloud) {
    // No lock is needed here, since cloud_key_ is written only in the constructor.
    if (cloud_key_) return *cloud_key_;
    return err(ErrorKind::kNotFound, "This terminal has no cloud key");
  }
  if (!sodium_ready()) return err("The cryptography library could not be initialised");
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_key_) return *file_key_;
  if (local_data_.empty())
    return err(ErrorKind::kNotFound, "The local data folder for the badge key could not be resolved");
  const fs::path path = local_data_ / kKeyFileName;
  auto k = load_key_file(path, true, "The key file that protects the stored badges is damaged (" + path.string() + ")");
  // Only a successful load is cached; after a failure, the next call reads the file again.
  if (k) file_key_ = *k;
  return k;
}

Result<std::string> CredentialHasher::badge_digest(std::string_view badge) {
  // Uses the cloud key whenever one exists, so the prefix tells verify_badge which key to use
  // again.
  const bool cloud = cloud_key_.has_value();
  auto k = key(cloud);
  if (!k) return k.take_error();
  return std::string(cloud ? kCloudPrefix : kLocalPrefix) + hmac_hex(*k, badge);
}

CredentialMatch CredentialHasher::verify_badge(std::string_view stored, std::string_view badge) {
  if (stored.empty()) return CredentialMatch::kNo;
  const bool keyed =
      stored.substr(0, kCloudPrefix.size()) == kCloudPrefix || stored.substr(0, kLocalPrefix.size()) == kLocalPrefix;
  if (!keyed) return secure_equals(stored, badge) ? CredentialMatch::kLegacy : CredentialMatch::kNo;
  // The key that made it: a badge saved before the cloud key was set stays
  // findable on the terminal that saved it.
  const bool cloud = stored.substr(0, kCloudPrefix.size()) == kCloudPrefix;
  auto k = key(cloud);
  // A missing or unreadable key gives kNo rather than an error.
  if (!k) return CredentialMatch::kNo;
  const std::string d = std::string(cloud ? kCloudPrefix : kLocalPrefix) + hmac_hex(*k, badge);
  return secure_equals(stored, d) ? CredentialMatch::kYes : CredentialMatch::kNo;
}

}  // namespace corvane
