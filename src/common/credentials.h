// The stored forms of users' PINs and badges.
//
// A PIN is stored as an argon2id hash (libsodium's crypto_pwhash_str: its
// own salt and parameters in the text, "$argon2id$..."), with parameters
// that take about 50 ms, so a copy of a database does not give its PINs away
// in seconds. Earlier terminals stored the lower-case hexadecimal SHA-256 of
// the PIN (or, earlier still, the PIN itself): verify() accepts those once,
// and says so, so the caller replaces them at that login.
//
// A badge code is looked up, so it cannot be salted: it is stored as a keyed
// hash, "CVXB1C:" or "CVXB1L:" and the hexadecimal HMAC-SHA-256 of the code.
// The key is derived from the cloud API key (HKDF-SHA256, a label of its
// own), so every terminal of an installation finds the same badge; without a
// cloud key it is a random key in the 0600 file `badge_key` in the
// local-data folder. Any other stored text is a plain badge of an earlier
// terminal, matched as it is and replaced at that login.
//
// Ownership: a CredentialHasher owns the badge key once it has read or made
// it (kept in memory for the life of the object).
//
// Thread-safety: one CredentialHasher may be used from any thread.
//
// Failures: Results whose text says what could not be done (no key folder,
// an unreadable key file, libsodium refusing); a PIN or badge never appears
// in an error text.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvane {

enum class CredentialMatch { kNo, kYes, kLegacy };

class CredentialHasher {
 public:
  CredentialHasher(std::string_view cloud_api_key, std::filesystem::path local_data);
  ~CredentialHasher();
  CredentialHasher(const CredentialHasher&) = delete;
  CredentialHasher& operator=(const CredentialHasher&) = delete;

  // The stored form of a PIN.
  Result<std::string> hash_pin(std::string_view pin);
  // Whether `pin` is the PIN stored as `stored`: kLegacy for an old form.
  CredentialMatch verify_pin(std::string_view stored, std::string_view pin);

  // The stored form of a badge code, the same on every terminal that has the
  // installation's cloud key.
  Result<std::string> badge_digest(std::string_view badge);
  // Whether `badge` is the badge stored as `stored`: kLegacy for plain text.
  CredentialMatch verify_badge(std::string_view stored, std::string_view badge);

  static constexpr unsigned long long kOpsLimit = 3;
  static constexpr std::size_t kMemLimit = std::size_t{32} << 20;

 private:
  Result<std::string> key(bool cloud);

  std::optional<std::string> cloud_key_;
  std::filesystem::path local_data_;
  std::mutex mutex_;
  std::optional<std::string> file_key_;
};

}  // namespace corvane
