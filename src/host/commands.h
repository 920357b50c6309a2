// The command table: every backend command the UI layer can invoke, its
// argument readers and the core function it calls.
//
// dispatch() is called on the GUI thread. Sync commands run there and reply
// before dispatch() returns; async commands run on the worker pool and reply
// from a worker thread, so `reply` must be safe to call from any thread.
// Argument errors are produced here and nowhere else.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/credentials.h"
#include "common/diagnostics_log.h"
#include "common/events.h"
#include "common/result.h"
#include "common/secrets.h"
#include "common/thread_pool.h"
#include "mail/mail.h"
#include "xero_auth/xero.h"

namespace corvane::host {

using Reply = std::function<void(Result<nlohmann::json>)>;

// The command contract as the page sees it: each command's name, whether it
// answers from a worker, and the arguments it reads. The page's command map
// (ui/src/data/bridge.ts) is held against it by the contract test, so a
// mismatch fails the build instead of a journey.
enum class ArgType {
  kText,      // a string
  kU16,       // an integer 0-65535
  kBytes,     // a list of integers 0-255
  kTextList,  // a list of strings
  kObject,    // a JSON object with a reader of its own
};
struct ArgSpec {
  const char* key;
  ArgType type;
};
struct CommandSpec {
  std::string name;
  bool async;
  std::vector<ArgSpec> args;
};

// "string", "u16", "bytes", "string[]", "object".
const char* arg_type_name(ArgType type);

// The events core modules send to the page.
inline const std::vector<std::string>& page_event_names() {
  static const std::vector<std::string> names = {"xero-auth-success", "xero-auth-error"};
  return names;
}

// What commands receive from the host, built once at start-up. Commands hand
// the parts their core module needs to it; nothing below the host reads the
// environment or the installation file.
struct CommandContext {
  std::filesystem::path self_exe;       // the running executable, for the scan worker
  std::string tmpdir;                   // $TMPDIR as read at start-up ("" = the private /tmp folder)
  bool omp_thread_limit_given = false;  // OMP_THREAD_LIMIT was set at start-up: scan workers inherit it
  mail::TransportOptions mail;          // CA file from the installation, progress to the scanner log
  // Backend -> page events (see common/events.h). The host's sink may be
  // called from any thread; a core module that reports events takes a copy
  // in its own options. Empty in tests that do not listen.
  EventSink events;
  // Adds the test-only command `automation_emit_event` ({event, payload}),
  // which sends one event through `events` from a worker thread.
  bool automation = false;
  // The Xero client, services, folders, opener and CA file of the
  // installation. Its events go to `events` unless it names a sink of its own.
  xero::XeroOptions xero_options;
  // The managed AuthState (the pending verifier); made by the table when absent.
  std::shared_ptr<xero::AuthState> xero_auth;
  // Protects and reveals the secret settings; made by the table (no cloud
  // key, no key folder) when absent.
  std::shared_ptr<SettingsCipher> settings_cipher;
  // Opens a file:// or web address with the desktop's viewer (or the
  // installation's opener command); called on the GUI thread. Empty: nothing opens.
  std::function<void(const std::string& uri)> open_uri;
  // Where `write_diagnostic` appends; made by the table (no folder, so every
  // write fails) when absent.
  std::shared_ptr<DiagnosticsLog> diagnostics;
  std::shared_ptr<CredentialHasher> credentials;
};

class CommandTable {
 public:
  CommandTable(CommandContext ctx, unsigned async_threads);

  // False when `name` is not a command (the caller answers with the shell's
  // own not-found error); otherwise `reply` is called exactly once.
  bool dispatch(const std::string& name, const nlohmann::json& args, Reply reply);

  // Names in registration order.
  std::vector<std::string> names() const;

  // Every command's contract, in registration order.
  std::vector<CommandSpec> contract() const;

  static std::string not_found_error(const std::string& name) { return "Command " + name + " not found"; }

 private:
  struct Entry {
    CommandSpec spec;
    std::function<Result<nlohmann::json>(const nlohmann::json& args)> run;
  };
  CommandContext ctx_;
  std::vector<Entry> entries_;
  std::unique_ptr<ThreadPool> pool_;
};

// Argument readers, exposed for tests. Each returns the full
// "invalid args `key` for command `cmd`: reason" text on failure.
namespace args {
Result<std::string> text(const nlohmann::json& a, const char* key, const char* cmd);
Result<std::uint16_t> u16(const nlohmann::json& a, const char* key, const char* cmd);
Result<std::vector<std::uint8_t>> bytes(const nlohmann::json& a, const char* key, const char* cmd);
Result<std::vector<std::string>> text_list(const nlohmann::json& a, const char* key, const char* cmd);
}  // namespace args

// The three commands that belong to the host itself.
std::string greet(const std::string& name);
Result<std::string> read_file_base64(const std::string& path);
// The whole file crosses the bridge as one Base64 text and is copied on each
// side, so a file above `limit` bytes is refused before it is read.
constexpr std::uint64_t kReadFileLimit = std::uint64_t{128} << 20;
Result<std::string> read_file_base64(const std::string& path, std::uint64_t limit);
// `tmpdir` as in CommandContext.
Result<std::string> save_temp_image(const std::string& tmpdir, const std::string& filename,
                                    const std::vector<std::uint8_t>& bytes);

}  // namespace corvane::host
