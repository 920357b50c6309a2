// A random secretbox key kept Base64-encoded on one line of a 0600 file of
// its own, for secrets that have no better home (no Secret Service, no
// shared installation key).
//
// Owns nothing between calls: the key file on disk is the state, and two
// processes may make it at once (see load_key_file). Every function may be
// called from any thread. Failures are Results or nullopt as each says.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvane {

// The key in a key file's text (surrounding line ends and spaces ignored);
// nullopt when it is not Base64 of exactly one key.
std::optional<std::string> decode_key_text(const std::string& text);

// The key in `path`. When the file is missing and `create` is set, a new
// key is written there first (mode 0600, synced); when two processes race
// to make it, link() never replaces, so the first key made is the one both
// use. Errors: kNotFound when missing and not created; kIo with the
// system's text, or `damaged_text` when the file holds no valid key.
Result<std::string> load_key_file(const std::filesystem::path& path, bool create, const std::string& damaged_text);

// `plain` sealed with a key of this kind: a fresh random nonce and the
// secretbox, Base64-encoded. libsodium must be initialised.
std::string seal_box(std::string_view plain, const std::string& key);

// The plain text of a seal_box() text; nullopt when the text is not one or
// `key` is not the key that sealed it.
std::optional<std::string> open_box(std::string_view text, const std::string& key);

}  // namespace corvane
