/*
 * Builds the command table that the bridge's `invoke` messages reach. Each command is registered
 * with its name, whether it runs on the worker pool, its argument spec and a lambda that reads its
 * arguments with the args:: readers before calling into mail, scanner, Xero, OCR, sync, the
 * settings cipher, diagnostics or credentials. Every reader returns either the value or an
 * invalid-argument error naming the key and the command, and each lambda returns the first such
 * error. dispatch finds the first entry with the name and runs it either at once on the caller's
 * thread or as a job on the pool, always through run_guarded, so an exception turns into an error
 * result.
 */
#include "host/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>

#include "common/base64.h"
#include "common/files.h"
#include "common/json_type.h"
#include "common/paths.h"
#include "host/cover_commands.h"
#include "mail/mail.h"
#include "ocr/ocr.h"
#include "scanner/scanner.h"
#include "sync/sync.h"
#include "xero_auth/xero.h"

namespace corvane::host {
using nlohmann::json;

namespace args {

// Builds every argument error as kInvalidArgument, e.g. key "smtpPort", cmd "test_smtp_connection"
// and reason "r" give "invalid args `smtpPort` for command `test_smtp_connection`: r".
Error invalid(const char* key, const char* cmd, const std::string& reason) {
  return err(ErrorKind::kInvalidArgument,
             std::string("invalid args `") + key + "` for command `" + cmd + "`: " + reason);
}

namespace {

// Arguments that are not an object (null, an array) are reported as a missing key, just like an
// absent member. The returned pointer points into `a` and is valid only while `a` lives.
Result<const json*> lookup(const json& a, const char* key, const char* cmd) {
  if (!a.is_object() || !a.contains(key)) {
    return invalid(key, cmd, std::string("command ") + cmd + " missing required key " + key);
  }
  return &a.at(key);
}

// Unsigned integer within [0, max] or the reader's mismatch description.
Result<std::uint64_t> unsigned_in(const json& v, std::uint64_t max, const char* type) {
  // Unsigned values and non-negative signed integers are both accepted. A negative integer or one
  // above max gets "invalid value", e.g. 300 against max 255 gives "invalid value: integer `300`,
  // expected u8". Floats, strings and the rest get "invalid type".
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    auto n = v.get<std::uint64_t>();
    if (n <= max) return n;
    return err("invalid value: integer `" + v.dump() + "`, expected " + type);
  }
  if (v.is_number_integer()) return err("invalid value: integer `" + v.dump() + "`, expected " + type);
  return err("invalid type: " + describe_json_value(v) + ", expected " + type);
}

}  // namespace

// No conversion is done: a number or null under the key is an error, not its text.
Result<std::string> text(const json& a, const char* key, const char* cmd) {
  auto v = lookup(a, key, cmd);
  if (!v) return v.take_error();
  if (!(*v)->is_string()) return invalid(key, cmd, "invalid type: " + describe_json_value(**v) + ", expected a string");
  return (*v)->get<std::string>();
}

Result<std::uint16_t> u16(const json& a, const char* key, const char* cmd) {
  auto v = lookup(a, key, cmd);
  if (!v) return v.take_error();
  // 65535 is the top of the range, and 70000 gives "invalid value: integer `70000`, expected u16"
  // wrapped by invalid().
  auto n = unsigned_in(**v, 65535, "u16");
  if (!n) return invalid(key, cmd, n.error());
  return static_cast<std::uint16_t>(*n);
}

// Each element must be an integer from 0 to 255. The first bad element rejects the whole list, and
// the message does not say its position.
Result<std::vector<std::uint8_t>> bytes(const json& a, const char* key, const char* cmd) {
  auto v = lookup(a, key, cmd);
  if (!v) return v.take_error();
  if (!(*v)->is_array())
    return invalid(key, cmd, "invalid type: " + describe_json_value(**v) + ", expected a sequence");
  std::vector<std::uint8_t> out;
  out.reserve((*v)->size());
  for (const auto& e : **v) {
    auto n = unsigned_in(e, 255, "u8");
    if (!n) return invalid(key, cmd, n.error());
    out.push_back(static_cast<std::uint8_t>(*n));
  }
  return out;
}

// An empty array is accepted and yields an empty list, and any non-string element rejects the
// whole list.
Result<std::vector<std::string>> text_list(const json& a, const char* key, const char* cmd) {
  auto v = lookup(a, key, cmd);
  if (!v) return v.take_error();
  if (!(*v)->is_array())
    return invalid(key, cmd, "invalid type: " + describe_json_value(**v) + ", expected a sequence");
  std::vector<std::string> out;
  for (const auto& e : **v) {
    if (!e.is_string()) return invalid(key, cmd, "invalid type: " + describe_json_value(e) + ", expected a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Returns a copy of the member object. type_name appears only in the error text.
Result<json> object(const json& a, const char* key, const char* cmd, const char* type_name) {
  auto v = lookup(a, key, cmd);
  if (!v) return v.take_error();
  if (!(*v)->is_object()) {
    return invalid(key, cmd, "invalid type: " + describe_json_value(**v) + ", expected struct " + type_name);
  }
  return **v;
}

}  // namespace args

std::string greet(const std::string& name) {
  return "Hello, " + name + "! You've been greeted by the Corvane backend.";
}

// The one-argument form, used by the read_file_base64 command, applies kReadFileLimit.
Result<std::string> read_file_base64(const std::string& path) { return read_file_base64(path, kReadFileLimit); }

Result<std::string> read_file_base64(const std::string& path, std::uint64_t limit) {
  // Builds the too-large message. The file is stat'ed again only to show its size, and that part
  // is left empty when stat fails or the size it reports is within limit. Both sizes divide by
  // 1024*1024 and print rounded to whole numbers, so a limit of 52428800 prints "50 MB".
  const auto too_large = [&] {
    constexpr double kMiB = 1024.0 * 1024.0;
    char size[64];
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > limit) {
      std::snprintf(size, sizeof size, " (%.0f MB)", static_cast<double>(st.st_size) / kMiB);
    } else {
      size[0] = '\0';
    }
    char lim[32];
    std::snprintf(lim, sizeof lim, "%.0f MB", static_cast<double>(limit) / kMiB);
    return err(ErrorKind::kInvalidArgument, "The file is too large to open" + std::string(size) + ": " + path +
                                                ". Files up to " + lim +
                                                " can be opened, because the whole file is handed to the page "
                                                "in memory at once.");
  };
  // Refused before reading when the size is known, and while reading when not.
  auto data = read_whole_file(path, limit);
  // An invalid-argument failure from read_whole_file is reported with the size message. Any other
  // failure kind passes through unchanged.
  if (!data) return data.error_kind() == ErrorKind::kInvalidArgument ? too_large() : data.take_error();
  return base64_encode(*data);
}

Result<std::string> save_temp_image(const std::string& tmpdir, const std::string& filename,
                                    const std::vector<std::uint8_t>& bytes) {
  // Two steps: the user's temp base under tmpdir, then the working folder inside it. A failure in
  // either is returned as is.
  auto base = user_temp_dir(tmpdir);
  if (!base) return base.take_error();
  auto dir = temp_working_dir(*base);
  if (!dir) return dir.take_error();
  // Only the final component counts: callers pass bare names, and nothing
  // they pass may place a file outside the working folder.
  std::string name = filename;
  while (!name.empty() && name.back() == '/') name.pop_back();
  // Keeps only the text after the last slash once trailing slashes are gone, e.g. "a/b/scan.png/"
  // becomes "scan.png".
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  // An empty name would be the folder itself, and "." or ".." would name the folder or its parent.
  if (name.empty() || name == "." || name == "..") return err("Invalid file name: " + filename);
  auto target = *dir / name;
  // O_NOFOLLOW makes the open fail when the target is a symbolic link. O_TRUNC replaces an
  // existing file of the same name. 0600 applies only when the file is created.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(os_error_text(errno));
  std::size_t off = 0;
  // write may write fewer bytes than asked, so the loop resumes at `off`. Only EINTR is retried;
  // any other error closes the descriptor and returns.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(os_error_text(e));
    }
    off += static_cast<std::size_t>(n);
  }
  // A failing close is reported too, as the write cannot be counted as complete.
  if (::close(fd) != 0) return err(os_error_text(errno));
  // The caller gets the full path of the written file, not the bare name.
  return target.string();
}

namespace {

// Each scanner becomes {"id","name"}, in the order the scanner module listed them.
json scanners_json(const std::vector<scanner::ScannerInfo>& list) {
  json out = json::array();
  for (const auto& s : list) out.push_back(json{{"id", s.id}, {"name", s.name}});
  return out;
}

template <class T>
Result<json> to_json(Result<T> r) {
  if (!r) return r.take_error();
  return json(std::move(*r));
}

// A successful call with no value answers JSON null.
Result<json> to_json(Result<void> r) {
  if (!r) return r.take_error();
  return json(nullptr);
}

// Appends to a copy of `a`, so the shared smtp spec stays unchanged for other commands.
std::vector<ArgSpec> with(std::vector<ArgSpec> a, std::initializer_list<ArgSpec> more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Reads the SMTP connection arguments in table order.
Result<mail::SmtpSettings> smtp_args(const json& a, const char* cmd) {
  // Reads the arguments in the same order as the smtp spec, so a call missing several reports the
  // first one.
  mail::SmtpSettings s;
  auto server = args::text(a, "smtpServer", cmd);
  if (!server) return server.take_error();
  auto port = args::u16(a, "smtpPort", cmd);
  if (!port) return port.take_error();
  auto user = args::text(a, "smtpUser", cmd);
  if (!user) return user.take_error();
  auto pass = args::text(a, "smtpPass", cmd);
  if (!pass) return pass.take_error();
  auto enc = args::text(a, "smtpEncryption", cmd);
  if (!enc) return enc.take_error();
  return mail::SmtpSettings{*server, *port, *user, *pass, *enc};
}

}  // namespace

// Fills absent context members with defaults, so every lambda below can dereference them without
// checks. The Xero options inherit the table's event sink when they have none. async_threads sets
// the pool size.
CommandTable::CommandTable(CommandContext ctx, unsigned async_threads)
    : ctx_(std::move(ctx)), pool_(std::make_unique<ThreadPool>(async_threads)) {
  if (!ctx_.xero_options.events) ctx_.xero_options.events = ctx_.events;
  if (!ctx_.xero_auth) ctx_.xero_auth = std::make_shared<xero::AuthState>();
  if (!ctx_.settings_cipher) ctx_.settings_cipher = std::make_shared<SettingsCipher>("", std::filesystem::path());
  if (!ctx_.diagnostics) ctx_.diagnostics = std::make_shared<DiagnosticsLog>(std::filesystem::path());
  if (!ctx_.credentials) ctx_.credentials = std::make_shared<CredentialHasher>("", std::filesystem::path());
  using A = ArgType;
  // The asserts hold only in builds with assertions enabled; a release build registers a duplicate
  // or empty run silently.
  auto add = [this](const char* name, bool async, std::vector<ArgSpec> args,
                    std::function<Result<json>(const json&)> run) {
    // dispatch() takes the first entry of a name, so a second would never run.
    assert(std::none_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.spec.name == name; }));
    assert(run);
    entries_.push_back({CommandSpec{name, async, std::move(args)}, std::move(run)});
  };
  // The five SMTP arguments, shared by test_smtp_connection and send_scanned_email.
  const std::vector<ArgSpec> smtp = {{"smtpServer", A::kText},
                                     {"smtpPort", A::kU16},
                                     {"smtpUser", A::kText},
                                     {"smtpPass", A::kText},
                                     {"smtpEncryption", A::kText}};
  add("greet", false, {{"name", A::kText}}, [](const json& a) -> Result<json> {
    auto name = args::text(a, "name", "greet");
    if (!name) return name.take_error();
    return json(greet(*name));
  });
  add("read_file_base64", false, {{"path", A::kText}}, [](const json& a) -> Result<json> {
    auto path = args::text(a, "path", "read_file_base64");
    if (!path) return path.take_error();
    return to_json(read_file_base64(*path));
  });
  // The answer is an object {"connected": bool}, not a bare boolean.
  add("check_xero_auth_status", false, {{"companyId", A::kText}}, [this](const json& a) -> Result<json> {
    auto id = args::text(a, "companyId", "check_xero_auth_status");
    if (!id) return id.take_error();
    return json{{"connected", xero::check_xero_auth_status(ctx_.xero_options, *id)}};
  });
  add("test_smtp_connection", false, smtp, [this](const json& a) -> Result<json> {
    auto s = smtp_args(a, "test_smtp_connection");
    if (!s) return s.take_error();
    return to_json(mail::test_smtp_connection(*s, ctx_.mail));
  });
  // SMTP and SANE may take seconds to answer: both run off the window's thread.
  add("send_scanned_email", true,
      with(smtp, {{"filePath", A::kText},
                  {"singlePagePaths", A::kTextList},
                  {"combinedEmails", A::kTextList},
                  {"singlePageEmails", A::kTextList},
                  {"subject", A::kText},
                  {"bodyNotes", A::kText}}),
      [this](const json& a) -> Result<json> {
        // All arguments are read and checked before anything is sent. The first failure ends the
        // command with no mail sent.
        const char* cmd = "send_scanned_email";
        mail::ScannedEmail m;
        auto file = args::text(a, "filePath", cmd);
        if (!file) return file.take_error();
        auto pages = args::text_list(a, "singlePagePaths", cmd);
        if (!pages) return pages.take_error();
        auto combined = args::text_list(a, "combinedEmails", cmd);
        if (!combined) return combined.take_error();
        auto single = args::text_list(a, "singlePageEmails", cmd);
        if (!single) return single.take_error();
        auto smtp = smtp_args(a, cmd);
        if (!smtp) return smtp.take_error();
        auto subject = args::text(a, "subject", cmd);
        if (!subject) return subject.take_error();
        auto notes = args::text(a, "bodyNotes", cmd);
        if (!notes) return notes.take_error();
        m.file_path = *file;
        m.single_page_paths = *pages;
        m.combined_emails = *combined;
        m.single_page_emails = *single;
        m.smtp = *smtp;
        m.subject = *subject;
        m.body_notes = *notes;
        return to_json(mail::send_scanned_email(m, ctx_.mail));
      });
  add("save_temp_image", false, {{"filename", A::kText}, {"bytes", A::kBytes}}, [this](const json& a) -> Result<json> {
    auto name = args::text(a, "filename", "save_temp_image");
    if (!name) return name.take_error();
    auto data = args::bytes(a, "bytes", "save_temp_image");
    if (!data) return data.take_error();
    return to_json(save_temp_image(ctx_.tmpdir, *name, *data));
  });
  // Takes no arguments; whatever `args` holds is ignored.
  add("trigger_sync", true, {}, [](const json&) -> Result<json> { return json(sync::trigger_sync()); });
  add("process_ocr_winrt", true, {{"filePath", A::kText}}, [](const json& a) -> Result<json> {
    auto path = args::text(a, "filePath", "process_ocr_winrt");
    if (!path) return path.take_error();
    return to_json(ocr::process_ocr_winrt(*path));
  });
  add("search_scanners", true, {}, [](const json&) -> Result<json> {
    auto r = scanner::search_scanners();
    if (!r) return r.take_error();
    return scanners_json(*r);
  });
  add("scan_document", true, {{"deviceId", A::kText}}, [this](const json& a) -> Result<json> {
    auto id = args::text(a, "deviceId", "scan_document");
    if (!id) return id.take_error();
    // Passes this process's executable path and the OpenMP thread flag from the context on to the
    // scanner module.
    return to_json(scanner::scan_document(*id, ctx_.self_exe, ctx_.omp_thread_limit_given));
  });
  add("start_xero_auth", true, {{"companyId", A::kText}}, [this](const json& a) -> Result<json> {
    auto id = args::text(a, "companyId", "start_xero_auth");
    if (!id) return id.take_error();
    return to_json(xero::start_xero_auth(ctx_.xero_options, ctx_.xero_auth, *id));
  });
  add("get_xero_tenants", true, {{"companyId", A::kText}}, [this](const json& a) -> Result<json> {
    auto id = args::text(a, "companyId", "get_xero_tenants");
    if (!id) return id.take_error();
    auto r = xero::get_xero_tenants(ctx_.xero_options, *id);
    if (!r) return r.take_error();
    json out = json::array();
    for (const auto& t : *r) out.push_back(json{{"id", t.id}, {"name", t.name}});
    return out;
  });
  // Checked in two stages: the member must be an object, then parse_draft_bill_payload must accept
  // it. A parse failure is reported as an invalid `payload` argument.
  add("push_to_xero_draft_bill", true, {{"payload", A::kObject}}, [this](const json& a) -> Result<json> {
    const char* cmd = "push_to_xero_draft_bill";
    auto p = args::object(a, "payload", cmd, "PushDraftBillPayload");
    if (!p) return p.take_error();
    auto payload = xero::parse_draft_bill_payload(*p);
    if (!payload) return args::invalid("payload", cmd, payload.error());
    return to_json(xero::push_to_xero_draft_bill(ctx_.xero_options, *payload));
  });
  // The secret settings cross the store in their protected form only; the
  // page protects before it writes and reveals after it reads.
  add("protect_setting", false, {{"key", A::kText}, {"value", A::kText}}, [this](const json& a) -> Result<json> {
    auto key = args::text(a, "key", "protect_setting");
    if (!key) return key.take_error();
    auto value = args::text(a, "value", "protect_setting");
    if (!value) return value.take_error();
    return to_json(ctx_.settings_cipher->protect(*key, *value));
  });
  add("reveal_setting", false, {{"key", A::kText}, {"value", A::kText}}, [this](const json& a) -> Result<json> {
    auto key = args::text(a, "key", "reveal_setting");
    if (!key) return key.take_error();
    auto value = args::text(a, "value", "reveal_setting");
    if (!value) return value.take_error();
    return to_json(ctx_.settings_cipher->reveal(*key, *value));
  });
  // One line of the page's diagnostics; appended in the order the page sent
  // them, which a worker pool would not keep.
  add("write_diagnostic", false, {{"line", A::kText}}, [this](const json& a) -> Result<json> {
    auto line = args::text(a, "line", "write_diagnostic");
    if (!line) return line.take_error();
    return to_json(ctx_.diagnostics->append(*line));
  });
  // PINs and badges cross the store in their stored forms only: the page
  // hashes before it writes and verifies against what it read.
  auto match_text = [](CredentialMatch m) -> json {
    // kYes maps to "match", kLegacy to "legacy", and any other value to "no". A failed check is
    // therefore an answer, not an error.
    return m == CredentialMatch::kYes ? "match" : m == CredentialMatch::kLegacy ? "legacy" : "no";
  };
  // Runs on the pool, unlike badge_digest and verify_badge, which answer on the caller's thread.
  add("hash_pin", true, {{"pin", A::kText}}, [this](const json& a) -> Result<json> {
    auto pin = args::text(a, "pin", "hash_pin");
    if (!pin) return pin.take_error();
    return to_json(ctx_.credentials->hash_pin(*pin));
  });
  add("verify_pin", true, {{"stored", A::kText}, {"pin", A::kText}}, [this, match_text](const json& a) -> Result<json> {
    auto stored = args::text(a, "stored", "verify_pin");
    if (!stored) return stored.take_error();
    auto pin = args::text(a, "pin", "verify_pin");
    if (!pin) return pin.take_error();
    return match_text(ctx_.credentials->verify_pin(*stored, *pin));
  });
  add("badge_digest", false, {{"badge", A::kText}}, [this](const json& a) -> Result<json> {
    auto badge = args::text(a, "badge", "badge_digest");
    if (!badge) return badge.take_error();
    return to_json(ctx_.credentials->badge_digest(*badge));
  });
  add("verify_badge", false, {{"stored", A::kText}, {"badge", A::kText}},
      [this, match_text](const json& a) -> Result<json> {
        auto stored = args::text(a, "stored", "verify_badge");
        if (!stored) return stored.take_error();
        auto badge = args::text(a, "badge", "verify_badge");
        if (!badge) return badge.take_error();
        return match_text(ctx_.credentials->verify_badge(*stored, *badge));
      });
  // The cover-sheet commands are added through the same `add`, so the duplicate-name assert covers
  // them too.
  add_cover_sheet_commands(ctx_, add);
  // The command exists only when the context asks for automation. Otherwise dispatch reports it as
  // not found.
  if (ctx_.automation) {
    // Lets a journey prove the event path end to end: the event leaves a
    // worker thread, as a core module's would, and must reach the page.
    add("automation_emit_event", true, {{"event", A::kText}}, [this](const json& a) -> Result<json> {
      auto event = args::text(a, "event", "automation_emit_event");
      if (!event) return event.take_error();
      // The payload is optional and becomes null when absent.
      json payload = a.contains("payload") ? a.at("payload") : json(nullptr);
      // Without an event sink the event is dropped, and the call still succeeds with null.
      if (ctx_.events) ctx_.events(*event, payload);
      return json(nullptr);
    });
  }
}

// Names come in registration order, cover-sheet and automation commands included.
std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.spec.name);
  return out;
}

// Copies each spec, so the caller gets a snapshot of the table.
std::vector<CommandSpec> CommandTable::contract() const {
  std::vector<CommandSpec> out;
  for (const auto& e : entries_) out.push_back(e.spec);
  return out;
}

// These are the type names shown in the contract. A value outside the enum falls back to "object".
const char* arg_type_name(ArgType type) {
  switch (type) {
    case ArgType::kText: return "string";
    case ArgType::kU16: return "u16";
    case ArgType::kBytes: return "bytes";
    case ArgType::kTextList: return "string[]";
    case ArgType::kObject: return "object";
  }
  return "object";
}

namespace {
// A fault inside one command must become its answer, never take the window down.
Result<json> run_guarded(const std::function<Result<json>(const json&)>& run, const json& a) {
  // Only std::exception is caught. Its text becomes an error result prefixed "Internal error: ".
  try {
    return run(a);
  } catch (const std::exception& e) {
    return err(std::string("Internal error: ") + e.what());
  }
}
}  // namespace

// A linear scan that stops at the first matching name. A synchronous command calls `reply` before
// dispatch returns. An async job captures copies of `run` and the arguments, so it does not depend
// on the caller's objects. An unknown name returns false without calling `reply`, which leaves the
// not-found answer to the caller.
bool CommandTable::dispatch(const std::string& name, const json& a, Reply reply) {
  for (const auto& e : entries_) {
    if (e.spec.name != name) continue;
    if (!e.spec.async) {
      reply(run_guarded(e.run, a));
    } else {
      pool_->post([run = e.run, a, reply = std::move(reply)] { reply(run_guarded(run, a)); });
    }
    return true;
  }
  return false;
}

}  // namespace corvane::host
