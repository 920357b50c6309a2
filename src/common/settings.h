// Installation settings: /etc/corvane/installation.ini, then the user's
// $XDG_CONFIG_HOME/corvane/installation.ini, then CORVANE_* environment
// variables; later sources win. INI key `section.key` maps to the variable
// CORVANE_SECTION_KEY.
//
// Thread-safety: an InstallationSettings value is immutable after load() and
// may be read from any thread.
//
// Failures: none. A missing or unreadable file contributes nothing and an
// unset key reads as the empty text, which every reader takes for "not set".
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/paths.h"

namespace corvane {

class InstallationSettings {
 public:
  // Reads a variable of the process environment; null when it is not set.
  using EnvLookup = std::function<const char*(const char* name)>;

  // The machine file, then the user's file under $XDG_CONFIG_HOME (or
  // ~/.config), in reading order.
  static std::vector<std::filesystem::path> standard_files(const PathEnvironment& env);

  // Reads `files` in order (a missing file counts as empty), then the
  // CORVANE_* variables through `lookup`. The host passes standard_files()
  // and the process environment; tests pass fixture files and a map, so
  // they never read the machine's own installation file.
  static InstallationSettings load(const std::vector<std::filesystem::path>& files, const EnvLookup& lookup);

  // Parses one INI text into `section.key` entries, overriding existing ones.
  void merge_ini(const std::string& text);
  void set(const std::string& key, const std::string& value) { values_[key] = value; }

  // The value, or the built-in default for known keys, or "".
  std::string get(const std::string& key) const;
  bool has(const std::string& key) const { return values_.count(key) != 0; }

  std::string app_identifier() const { return get("app.identifier"); }
  std::string cloud_url() const { return get("cloud.url"); }
  // The endpoint addresses of cloud.url, which may list several (of one
  // cluster) separated by commas or spaces; in order, each once.
  std::vector<std::string> cloud_urls() const;
  std::string cloud_api_key() const { return get("cloud.api_key"); }
  std::string superadmin_pin() const { return get("superadmin.pin"); }
  std::string superadmin_badge() const { return get("superadmin.badge"); }
  std::string xero_client_id() const { return get("xero.client_id"); }
  std::string xero_login_url() const { return get("xero.login_url"); }
  std::string xero_identity_url() const { return get("xero.identity_url"); }
  std::string xero_api_url() const { return get("xero.api_url"); }
  std::string ai_gemini_url() const { return get("ai.gemini_url"); }
  std::string ai_openai_url() const { return get("ai.openai_url"); }
  std::string ocr_language() const { return get("ocr.language"); }
  std::string opener_command() const { return get("opener.command"); }
  std::string tls_ca_file() const { return get("tls.ca_file"); }

  // Environment variable name for an INI key: "cloud.api_key" -> "CORVANE_CLOUD_API_KEY".
  static std::string env_name(const std::string& key);

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace corvane
