// The per-company token files and their protection at rest.
//
// A file holds the JSON object {"access_token":…,"refresh_token":…} sealed
// with libsodium's secretbox under a per-user key: the text "CVXT1:" and the
// Base64 of nonce + box. The key lives in the Secret Service when one
// answers on the session bus, otherwise in a 0600 key file in the local-data
// folder. Files of earlier installations hold the plain object; they are read
// as they are and sealed at the next save.
#include <fcntl.h>
#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/key_file.h"
#include "common/paths.h"
#include "xero_auth/http.h"
#include "xero_auth/xero.h"

namespace corvane::xero {
namespace fs = std::filesystem;

namespace {

constexpr char kNotConnected[] =
    "You are not connected to Xero for this company. Please go to Super Admin Settings -> Companies/Tenants and "
    "click 'Connect Xero'.";
constexpr char kSealedPrefix[] = "CVXT1:";
constexpr char kKeyFileName[] = "xero_token_key";

// ---- small file helpers -----------------------------------------------------

Result<void> write_all(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(ErrorKind::kIo, os_error_text(errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// A 0600 temporary file beside `target`, written and flushed to disk. The
// caller renames or links it into place and removes it on failure.
Result<fs::path> write_temp_beside(const fs::path& target, std::string_view data) {
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return err(ErrorKind::kIo, os_error_text(errno));
  auto w = write_all(fd, data);
  if (w && ::fsync(fd) != 0) w = err(ErrorKind::kIo, os_error_text(errno));
  if (::close(fd) != 0 && w) w = err(ErrorKind::kIo, os_error_text(errno));
  if (!w) {
    ::unlink(tmpl.c_str());
    return w.take_error();
  }
  return fs::path(tmpl);
}

void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename is already visible
  ::close(fd);
}

// Replaces `target` whole: a reader sees the old file or the new one, never a part.
Result<void> write_atomically(const fs::path& target, std::string_view data) {
  auto tmp = write_temp_beside(target, data);
  if (!tmp) return tmp.take_error();
  if (::rename(tmp->c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    return err(ErrorKind::kIo, os_error_text(e));
  }
  sync_folder(target.parent_path());
  return {};
}

// ---- the per-user key -------------------------------------------------------

std::string new_key() {
  std::string key(crypto_secretbox_KEYBYTES, '\0');
  randombytes_buf(key.data(), key.size());
  return key;
}

std::string damaged_key_text(const std::string& where) {
  return "The key that protects the Xero token files is damaged (" + where + ")";
}

Result<std::string> decode_key(const std::string& text, const std::string& where) {
  auto key = decode_key_text(text);
  if (!key) return err(ErrorKind::kIo, damaged_key_text(where));
  return *key;
}

Result<std::string> key_from_file(const fs::path& local_data, bool create) {
  if (local_data.empty()) {
    return err(ErrorKind::kNotFound, "The local data folder for the Xero token key could not be resolved");
  }
  const fs::path path = local_data / kKeyFileName;
  return load_key_file(path, create, damaged_key_text(path.string()));
}

const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "za.co.corvane.XeroTokenKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// The key from the Secret Service; nullopt when no service answers (no
// session bus, no provider, refused), so the caller falls back to the file.
std::optional<Result<std::string>> key_from_secret_service(const XeroOptions& o) {
  // Without a session bus nothing can answer; libsecret would otherwise try
  // to launch one of its own.
  if (!o.use_secret_service || o.session_bus_address.empty()) return std::nullopt;
  GError* error = nullptr;
  gchar* stored =
      secret_password_lookup_sync(key_schema(), nullptr, &error, "application", o.app_identifier.c_str(), nullptr);
  if (error != nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  if (stored != nullptr) {
    std::string text = stored;
    secret_password_free(stored);
    return decode_key(text, "Secret Service");
  }
  // The service answers but holds no key yet. A key file from a time when it
  // did not answer still protects existing token files, so it stays in use.
  if (auto existing = key_from_file(o.local_data_dir, false); existing) return existing;
  std::string key = new_key();
  std::string label = "Corvane Systems Xero token key (" + o.app_identifier + ")";
  std::string encoded = base64_encode(key);
  gboolean saved = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), encoded.c_str(),
                                              nullptr, &error, "application", o.app_identifier.c_str(), nullptr);
  sodium_memzero(encoded.data(), encoded.size());
  if (error != nullptr) g_error_free(error);
  if (!saved) return std::nullopt;
  return Result<std::string>(key);
}

Result<std::string> token_key(const XeroOptions& o) {
  if (!sodium_ready()) return err("The cryptography library could not be initialised");
  static std::mutex m;
  static std::map<std::string, std::string> cache;
  std::string id = o.app_identifier + '\n' + o.local_data_dir.string() + '\n' + (o.use_secret_service ? "1" : "0");
  std::lock_guard<std::mutex> l(m);  // one key per user even when two saves race
  if (auto it = cache.find(id); it != cache.end()) return it->second;
  auto key = key_from_secret_service(o);
  if (!key) key = key_from_file(o.local_data_dir, true);
  if (*key) cache.emplace(id, **key);
  return *key;
}

Result<std::string> open_sealed(const std::string& file, const std::string& key) {
  const Error damaged =
      err(ErrorKind::kIo, "The Xero token file cannot be read with this user's key; please connect Xero again.");
  auto plain = open_box(std::string_view(file).substr(sizeof kSealedPrefix - 1), key);
  if (!plain) return damaged;
  return *plain;
}

}  // namespace

Result<fs::path> get_tokens_path(const XeroOptions& options, const std::optional<std::string>& company) {
  if (options.token_dir.empty()) {
    return err(ErrorKind::kNotFound, "The application data folder could not be resolved");
  }
  std::error_code ec;
  fs::create_directories(options.token_dir, ec);
  if (ec) return err(ErrorKind::kIo, os_error_text(ec.value()));
  if (!company) return options.token_dir / "xero_tokens_default.json";
  // The id is data from the store and the cloud: it names a file in this
  // folder and nothing else.
  if (company->find('/') != std::string::npos || company->find('\0') != std::string::npos) {
    return err(ErrorKind::kInvalidArgument, "The company id cannot name a Xero token file: " + *company);
  }
  return options.token_dir / ("xero_tokens_" + *company + ".json");
}

Result<Tokens> load_tokens(const XeroOptions& options, const std::optional<std::string>& company) {
  auto path = get_tokens_path(options, company);
  if (!path) return path.take_error();
  auto content = read_whole_file(*path);
  if (!content) {
    if (content.error_kind() == ErrorKind::kNotFound) return err(ErrorKind::kNotFound, kNotConnected);
    return content.take_error();
  }
  std::string plain;
  if (content->rfind(kSealedPrefix, 0) == 0) {
    auto key = token_key(options);
    if (!key) return key.take_error();
    auto opened = open_sealed(*content, *key);
    if (!opened) return opened.take_error();
    plain = std::move(*opened);
  } else {
    plain = std::move(*content);  // a plain file of an earlier installation
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(plain);
  } catch (const nlohmann::json::exception& e) {
    return err(ErrorKind::kInvalidArgument, detail::json_reader_error(e));
  }
  sodium_memzero(plain.data(), plain.size());
  Tokens t;
  if (doc.is_object() && doc.contains("access_token") && doc["access_token"].is_string()) {
    t.access_token = doc["access_token"].get<std::string>();
  }
  if (t.access_token.empty()) return err(ErrorKind::kInvalidArgument, "No access token");
  if (doc.contains("refresh_token") && doc["refresh_token"].is_string()) {
    t.refresh_token = doc["refresh_token"].get<std::string>();
  }
  return t;
}

Result<void> save_tokens(const XeroOptions& options, const std::optional<std::string>& company, const Tokens& tokens) {
  auto path = get_tokens_path(options, company);
  if (!path) return path.take_error();
  auto key = token_key(options);
  if (!key) return key.take_error();
  nlohmann::ordered_json doc;
  doc["access_token"] = tokens.access_token;
  doc["refresh_token"] = tokens.refresh_token;
  std::string plain = doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string sealed = kSealedPrefix + seal_box(plain, *key) + "\n";
  sodium_memzero(plain.data(), plain.size());
  return write_atomically(*path, sealed);
}

bool check_xero_auth_status(const XeroOptions& options, const std::string& company_id) {
  return load_tokens(options, company_id).ok();
}

}  // namespace corvane::xero
