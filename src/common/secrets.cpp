/*
 * Seals and opens the secret settings with a libsodium secretbox under one of two keys. The
 * constructor derives a cloud key by HKDF when a cloud API key is given. Otherwise the key comes
 * from a file, loaded or created when first needed. protect uses the cloud key whenever it exists
 * and tags its output with that key's prefix. reveal picks the key from the prefix, so a value
 * sealed locally stays readable after a cloud key appears. The file key is cached under the mutex,
 * the cloud key is fixed at construction, and the destructor wipes both.
 */
#include "common/secrets.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/key_file.h"
#include "common/paths.h"

namespace corvane {
namespace fs = std::filesystem;

namespace {

// The prefix names the key that sealed a value; reveal strips exactly this many characters before
// opening the box.
constexpr std::string_view kCloudPrefix = "CVXS1C:";
constexpr std::string_view kLocalPrefix = "CVXS1L:";
constexpr char kKeyFileName[] = "settings_key";
// Fixed labels: the same API key must give every terminal the same key, and
// a key for another purpose must never equal this one.
constexpr std::string_view kHkdfSalt = "za.co.corvane.settings";
constexpr std::string_view kHkdfInfo = "SystemSettings secretbox key v1";

}  // namespace

bool is_secret_setting(std::string_view key) {
  return key == "smtp_pass" || key == "openai_api_key" || key == "gemini_api_key";
}

SettingsCipher::SettingsCipher(std::string_view cloud_api_key, fs::path local_data)
    : local_data_(std::move(local_data)) {
  // Without a cloud key, or when the library is not ready, cloud_key_ stays empty and every
  // protect falls back to the file key. The derived key is crypto_secretbox_KEYBYTES long.
  if (!cloud_api_key.empty() && sodium_ready())
    cloud_key_ = hkdf_sha256(cloud_api_key, kHkdfSalt, kHkdfInfo, crypto_secretbox_KEYBYTES);
}

SettingsCipher::~SettingsCipher() {
  // Overwrites the key bytes before the strings release their memory, so the keys do not linger in
  // freed memory.
  if (cloud_key_) sodium_memzero(cloud_key_->data(), cloud_key_->size());
  if (file_key_) sodium_memzero(file_key_->data(), file_key_->size());
}

// substr clamps at the text's length, so a text shorter than a prefix compares unequal instead of
// throwing.
bool SettingsCipher::is_protected(std::string_view stored) {
  return stored.substr(0, kCloudPrefix.size()) == kCloudPrefix || stored.substr(0, kLocalPrefix.size()) == kLocalPrefix;
}

Result<std::string> SettingsCipher::file_key(bool create) {
  // The lock makes concurrent first calls load or create the file once; later calls return the
  // cached copy.
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_key_) return *file_key_;
  // reveal reports this kNotFound as a value saved by another terminal.
  if (local_data_.empty()) {
    return err(ErrorKind::kNotFound, "The local data folder for the settings key could not be resolved");
  }
  fs::path path = local_data_ / kKeyFileName;
  // create is true only from protect, so reading a value never makes a new key file; the text is
  // the message used when the file is damaged.
  auto key = load_key_file(
      path, create, "The key file that protects the saved passwords and API keys is damaged (" + path.string() + ")");
  // Only a success is cached, so a failed load is tried again on the next call.
  if (key) file_key_ = *key;
  return key;
}

Result<std::string> SettingsCipher::protect(std::string_view key, std::string_view plain) {
  if (!is_secret_setting(key))
    return err(ErrorKind::kInvalidArgument, std::string(key) + " is not a protected setting");
  // The empty value is never sealed and never touches the key file, so "not set" reads the same on
  // every terminal.
  if (plain.empty()) return std::string();
  if (!sodium_ready()) return err("The cryptography library could not be initialised");
  // The cloud key wins whenever it exists, so every terminal of the installation can open what
  // this one saves.
  if (cloud_key_) return std::string(kCloudPrefix) + seal_box(plain, *cloud_key_);
  auto local = file_key(true);
  if (!local) return err(local.error_kind(), "The " + std::string(key) + " could not be protected: " + local.error());
  return std::string(kLocalPrefix) + seal_box(plain, *local);
}

Result<std::string> SettingsCipher::reveal(std::string_view key, std::string_view stored) {
  if (!is_secret_setting(key))
    return err(ErrorKind::kInvalidArgument, std::string(key) + " is not a protected setting");
  // reveal accepts the plain text of an earlier terminal as it is; protect seals it at the next
  // save.
  if (!is_protected(stored)) return std::string(stored);  // plain, from an earlier terminal
  if (!sodium_ready()) return err("The cryptography library could not be initialised");
  const std::string name(key);
  // Any protected text that lacks the cloud prefix carries the local one, because is_protected
  // accepted it above.
  const bool cloud = stored.substr(0, kCloudPrefix.size()) == kCloudPrefix;
  std::optional<std::string> opened;
  if (cloud) {
    if (!cloud_key_) {
      return err(ErrorKind::kNotFound, "The stored " + name +
                                           " was protected with the installation's cloud API key, which this terminal "
                                           "does not have. Please enter it again and save.");
    }
    opened = open_box(stored.substr(kCloudPrefix.size()), *cloud_key_);
    if (!opened) {
      return err(ErrorKind::kInvalidArgument, "The stored " + name +
                                                  " cannot be read with this installation's key: it is damaged, or "
                                                  "the cloud API key has changed since it was saved. Please enter it "
                                                  "again and save.");
    }
  } else {
    // Passing false means a terminal with no key file gets an error here instead of an empty new
    // key.
    auto local = file_key(false);
    // A kNotFound, whether from an unresolved folder or passed on from load_key_file, is reported
    // as a value from another terminal.
    if (!local && local.error_kind() == ErrorKind::kNotFound) {
      return err(ErrorKind::kNotFound, "The stored " + name +
                                           " was protected by another terminal without a cloud key and cannot be "
                                           "read here. Please enter it again and save.");
    }
    // Other failures, such as a damaged key file, keep their kind and text behind the setting's
    // name.
    if (!local) return err(local.error_kind(), "The stored " + name + " cannot be read: " + local.error());
    opened = open_box(stored.substr(kLocalPrefix.size()), *local);
    if (!opened) {
      return err(ErrorKind::kInvalidArgument, "The stored " + name +
                                                  " cannot be read with this terminal's settings key: it is damaged "
                                                  "or was saved on another terminal. Please enter it again and save.");
    }
  }
  return std::move(*opened);
}

}  // namespace corvane
