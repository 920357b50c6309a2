/*
 * Builds the installation settings in layers. INI files are read in order, then CORVANE_*
 * variables are read for a fixed list of known keys, and each layer overwrites the same keys in
 * one map. get falls back to the built-in default when a key is absent or its value is empty, so
 * an empty entry in a later layer brings back the default rather than clearing it. cloud_urls
 * splits the cloud address list on commas and white space and keeps only the first appearance of
 * each address.
 */
#include "common/settings.h"

#include <algorithm>
#include <sstream>
#include "common/files.h"
#include "common/text.h"

namespace corvane {
namespace {

const std::map<std::string, std::string>& defaults() {
  static const std::map<std::string, std::string> d = {
      {"app.identifier", "za.co.corvane.terminal"},
      {"xero.login_url", "https://login.xero.com"},
      {"xero.identity_url", "https://identity.xero.com"},
      {"xero.api_url", "https://api.xero.com"},
      {"ai.gemini_url", "https://generativelanguage.googleapis.com"},
      {"ai.openai_url", "https://api.openai.com"},
      {"ocr.language", "eng"},
      {"update.url",
       "https://updates.corvane.co.za/update.php?target={{target}}&arch={{arch}}&os={{os}}&v={{current_version}}"},
  };
  return d;
}

// Only these keys are looked up in the environment; a CORVANE_ variable for any other key is
// ignored.
const char* kKnownKeys[] = {
    "app.identifier", "cloud.url",         "cloud.api_key", "superadmin.pin", "superadmin.badge", "xero.client_id",
    "xero.login_url", "xero.identity_url", "xero.api_url",  "ai.gemini_url",  "ai.openai_url",    "ocr.language",
    "opener.command", "tls.ca_file",       "update.url",    "update.pubkey",
};

// A file that is missing or unreadable contributes nothing.
std::string read_file(const std::filesystem::path& p) {
  auto text = read_whole_file(p);
  return text ? std::move(*text) : std::string();
}

}  // namespace

std::string InstallationSettings::env_name(const std::string& key) {
  // For example "xero.api_url" becomes "CORVANE_XERO_API_URL": uppercased first, then each dot
  // turned into an underscore.
  std::string out = "CORVANE_" + to_upper(key);
  for (char& c : out) {
    if (c == '.') c = '_';
  }
  return out;
}

void InstallationSettings::merge_ini(const std::string& text) {
  std::istringstream in(text);
  std::string line, section;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    // Blank lines and lines starting with '#' or ';' are skipped; a marker later in a line is kept
    // as part of the value.
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      // The section applies to every following key until the next header; "[]" returns to bare
      // keys.
      section = trim(t.substr(1, t.size() - 2));
      continue;
    }
    auto eq = t.find('=');
    // A line without '=' is skipped; everything after the first '=' is the value, so "a=b=c" gives
    // a the value "b=c".
    if (eq == std::string::npos) continue;
    std::string k = trim(t.substr(0, eq));
    std::string v = trim(t.substr(eq + 1));
    // One matching pair of outer quotes is removed, so "'x y'" becomes x y; mixed quotes such as
    // "\"x'" stay as written.
    if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\''))) {
      v = v.substr(1, v.size() - 2);
    }
    // For example a line "url = x" under "[cloud]" is stored as "cloud.url"; a repeated key keeps
    // its last value.
    values_[section.empty() ? k : section + "." + k] = v;
  }
}

std::vector<std::filesystem::path> InstallationSettings::standard_files(const PathEnvironment& env) {
  std::vector<std::filesystem::path> files = {"/etc/corvane/installation.ini"};
  // A relative XDG_CONFIG_HOME is ignored and the file is looked for under HOME's .config instead.
  if (!env.xdg_config_home.empty() && env.xdg_config_home[0] == '/') {
    files.push_back(std::filesystem::path(env.xdg_config_home) / "corvane/installation.ini");
  } else if (!env.home.empty()) {
    files.push_back(std::filesystem::path(env.home) / ".config/corvane/installation.ini");
  }
  return files;
}

InstallationSettings InstallationSettings::load(const std::vector<std::filesystem::path>& files,
                                                const EnvLookup& lookup) {
  InstallationSettings s;
  for (const auto& f : files) s.merge_ini(read_file(f));
  for (const char* key : kKnownKeys) {
    // A null lookup skips the environment. A variable that is set but empty still replaces a
    // file's value, and get then reads it as unset.
    if (const char* v = lookup ? lookup(env_name(key).c_str()) : nullptr) s.values_[key] = v;
  }
  return s;
}

std::vector<std::string> InstallationSettings::cloud_urls() const {
  std::vector<std::string> out;
  const std::string text = cloud_url();
  std::size_t i = 0;
  while (i < text.size()) {
    // For example "a, b a" gives ["a", "b"]: runs of separators are skipped and a repeated address
    // is dropped.
    const std::size_t start = text.find_first_not_of(", \t\r\n", i);
    if (start == std::string::npos) break;
    std::size_t end = text.find_first_of(", \t\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string one = text.substr(start, end - start);
    if (std::find(out.begin(), out.end(), one) == out.end()) out.push_back(std::move(one));
    i = end;
  }
  return out;
}

std::string InstallationSettings::get(const std::string& key) const {
  // An empty stored value falls through to the default, so it never hides one.
  if (auto it = values_.find(key); it != values_.end() && !it->second.empty()) return it->second;
  if (auto it = defaults().find(key); it != defaults().end()) return it->second;
  return {};
}

}  // namespace corvane
