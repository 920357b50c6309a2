// Protection of the secret settings (the SMTP password and the AI keys) in
// SystemSettings, which is mirrored to the endpoint and pushed in full: the
// stored text is a libsodium secretbox, so a copy of either database does not
// give the secrets away.
//
// The key: with a cloud API key, HKDF-SHA256 of that key. Every terminal of
// the installation holds it and neither database does, so any terminal reads
// what another one saved. Without one (a local-only installation), a random
// key in the 0600 file `settings_key` in the local-data folder, made at the
// first save. The stored text names which of the two sealed it, so values
// saved before a cloud key was configured stay readable on that terminal.
//
// Stored forms: "CVXS1C:" or "CVXS1L:" followed by the Base64 of nonce + box.
// Any other text is a plain value of an earlier terminal and is revealed as it
// is; the caller protects it at its next save. The empty text stays empty in
// both directions: it means "not set" to every reader.
//
// Error texts name the setting, never the key or the value.
//
// Ownership: a SettingsCipher owns the key it derived or read, in memory for
// its lifetime.
//
// Thread-safety: one SettingsCipher may be used from any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvane {

// The settings whose values are stored protected.
bool is_secret_setting(std::string_view key);

class SettingsCipher {
 public:
  // `cloud_api_key` may be empty (local-only); `local_data` is the local-data
  // folder for the key file ("" when it could not be resolved).
  SettingsCipher(std::string_view cloud_api_key, std::filesystem::path local_data);
  ~SettingsCipher();
  SettingsCipher(const SettingsCipher&) = delete;
  SettingsCipher& operator=(const SettingsCipher&) = delete;

  // The stored form of `plain` for the setting `key`.
  Result<std::string> protect(std::string_view key, std::string_view plain);
  // The plain value of a stored text: opened when protected, as it is when plain.
  Result<std::string> reveal(std::string_view key, std::string_view stored);

  static bool is_protected(std::string_view stored);

 private:
  Result<std::string> file_key(bool create);

  std::optional<std::string> cloud_key_;  // derived once; never the API key itself
  std::filesystem::path local_data_;
  std::mutex mutex_;
  std::optional<std::string> file_key_;
};

}  // namespace corvane
