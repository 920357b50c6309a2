/*
 * Exercises the command table that answers the page. Each test dispatches a command by name with
 * JSON arguments and waits for its reply through the call helper. The fixture's context sets only
 * tmpdir, to a fresh temporary folder, so files the commands write land under it. Tests that need
 * a diagnostics log, a settings cipher, a URI opener, an event sink or automation build their own
 * table from a context carrying that member. The checks cover registration order, which commands
 * reply from a worker thread, the exact wording of argument errors, and what the file, settings,
 * diagnostic and cover-sheet commands leave on disk.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "host/commands.h"
#include "temp_dir.h"

using namespace corvane;
using namespace corvane::host;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Dispatches and waits for the reply, whichever thread it comes from.
Result<json> call(CommandTable& t, const std::string& name, const json& a) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Result<json>> out;
  // If a command answers at once, the callback runs inside dispatch on this thread. That is why m
  // is locked only after dispatch returns: holding it here would make the callback's lock_guard
  // deadlock on the non-recursive mutex.
  bool found = t.dispatch(name, a, [&](Result<json> r) {
    std::lock_guard<std::mutex> l(m);
    out.emplace(std::move(r));
    cv.notify_all();
  });
  // An unknown name makes dispatch return false, and the callback is then never called, so waiting
  // would block forever. The helper builds the same not-found error the table uses instead.
  if (!found) return err(CommandTable::not_found_error(name));
  std::unique_lock<std::mutex> l(m);
  // The predicate returns at once when the reply already arrived during dispatch, and it also
  // absorbs spurious wakeups.
  cv.wait(l, [&] { return out.has_value(); });
  return std::move(*out);
}

// Points the commands' temporary folder at a test-owned directory, so working files such as
// larchet_wms_ocr are created there and removed with it.
CommandContext context_in(const fs::path& tmp) {
  CommandContext ctx;
  ctx.tmpdir = tmp.string();
  return ctx;
}

class CommandsTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order: dir_ creates the folder, tmp_ copies its path, and
  // only then is table_ built from it. Moving table_ above them would build it from an empty path.
  test::TempDir dir_{"corvane-cmd"};
  fs::path tmp_ = dir_.path();
  CommandTable table_{context_in(tmp_), 2};
};

}  // namespace

// Pins the full list and its order, so adding, removing or renaming a command must be mirrored
// here. automation_emit_event is absent because the fixture's context leaves automation off.
TEST_F(CommandsTest, RegistersTheCommandsInTableOrder) {
  EXPECT_EQ(table_.names(), (std::vector<std::string>{"greet",
                                                      "read_file_base64",
                                                      "check_xero_auth_status",
                                                      "test_smtp_connection",
                                                      "send_scanned_email",
                                                      "save_temp_image",
                                                      "trigger_sync",
                                                      "process_ocr_winrt",
                                                      "search_scanners",
                                                      "scan_document",
                                                      "start_xero_auth",
                                                      "get_xero_tenants",
                                                      "push_to_xero_draft_bill",
                                                      "protect_setting",
                                                      "reveal_setting",
                                                      "write_diagnostic",
                                                      "hash_pin",
                                                      "verify_pin",
                                                      "badge_digest",
                                                      "verify_badge",
                                                      "make_cover_sheet",
                                                      "save_cover_sheet",
                                                      "split_cover_batches"}));
}

// A command that may wait on the network or a device must answer from a
// worker, never from the window's thread; quick local ones answer at once.
TEST_F(CommandsTest, SlowCommandsAnswerFromAWorkerThread) {
  // The search must not look beyond this machine: SANE offers no backend here.
  test::TempDir sane{"corvane-sane"};
  // The file only has to exist. setenv with overwrite set to 1 replaces any value the process
  // already had for the variable.
  std::ofstream(sane.path() / "dll.conf").close();
  ::setenv("SANE_CONFIG_DIR", sane.path().c_str(), 1);
  // The bool is true when the reply must arrive on a thread other than the one that dispatched.
  // test_smtp_connection, greet and write_diagnostic are expected to answer on the caller's
  // thread.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"search_scanners", true}, {"send_scanned_email", true}, {"scan_document", true}, {"test_smtp_connection", false},
      {"greet", false},          {"write_diagnostic", false},
  };
  for (const auto& [name, off_thread] : cases) {
    std::mutex m;
    std::condition_variable cv;
    // Fresh synchronisation state for each case, so one command's reply cannot satisfy the next
    // case's wait.
    std::optional<std::thread::id> replied_on;
    // Empty arguments: the argument error is enough to see where the answer comes from.
    ASSERT_TRUE(table_.dispatch(name, json::object(), [&](Result<json>) {
      std::lock_guard<std::mutex> l(m);
      replied_on = std::this_thread::get_id();
      cv.notify_all();
    }));
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return replied_on.has_value(); });
    // A differing thread id means a worker answered. It must match the case's expectation, and the
    // command name is printed on failure.
    EXPECT_EQ(*replied_on != std::this_thread::get_id(), off_thread) << name;
  }
}

TEST_F(CommandsTest, WriteDiagnosticAppendsToTheStateFoldersLog) {
  test::TempDir state{"corvane-state"};
  // A separate table is needed because the fixture's context has no diagnostics log.
  CommandContext ctx = context_in(tmp_);
  ctx.diagnostics = std::make_shared<DiagnosticsLog>(state.path());
  CommandTable table{std::move(ctx), 1};
  ASSERT_TRUE(call(table, "write_diagnostic", json{{"line", "Failed to log damage: disk full"}}));
  std::ifstream in(state.path() / "corvane.log");
  // Entries carry a prefix before the text (a 25-character timestamp and space in the
  // DiagnosticsLog tests). So only the leading space, the text and the closing newline are
  // matched.
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find(" Failed to log damage: disk full\n"), std::string::npos) << text;
  // Without a state folder the page hears why.
  auto none = call(table_, "write_diagnostic", json{{"line", "x"}});
  // The fixture table's context carries no diagnostics log, which the command reports as kNotFound
  // rather than succeeding.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error_kind(), ErrorKind::kNotFound);
}

TEST_F(CommandsTest, ArgumentErrorsNameKeyCommandAndReason) {
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  // Each broken case starts from a complete, valid argument set and spoils exactly one key, so the
  // error names that key and not some other missing one.
  const json smtp = {
      {"smtpServer", "h"}, {"smtpPort", 587}, {"smtpUser", "u"}, {"smtpPass", "p"}, {"smtpEncryption", "none"}};
  json email = smtp;
  email.update({{"filePath", "/x"},
                {"singlePagePaths", json::array()},
                {"combinedEmails", json::array()},
                {"singlePageEmails", json::array()},
                {"subject", "s"},
                {"bodyNotes", ""}});
  json port_as_text = email;
  // A numeric string is not coerced: "587" is refused for being a string, not for its value.
  port_as_text["smtpPort"] = "587";
  json port_too_big = smtp;
  // 70000 is a number of the right type but above 65535, the largest u16, so the message says
  // invalid value rather than invalid type.
  port_too_big["smtpPort"] = 70000;
  json list_as_text = email;
  list_as_text["combinedEmails"] = "a@b.c";
  // The reasons come in several forms: missing keys, wrong JSON types, numbers out of range (256
  // above the u8 maximum 255), nested payload fields whose path follows the reason (items[0].qty),
  // and strings refused by a command's own check. An example of the last is an id that is too
  // short or is a path.
  const std::vector<Case> cases = {
      {"get_xero_tenants", json::object(),
       "invalid args `companyId` for command `get_xero_tenants`: command get_xero_tenants missing required key "
       "companyId"},
      {"send_scanned_email", port_as_text,
       "invalid args `smtpPort` for command `send_scanned_email`: invalid type: string \"587\", expected u16"},
      {"test_smtp_connection", port_too_big,
       "invalid args `smtpPort` for command `test_smtp_connection`: invalid value: integer `70000`, expected u16"},
      {"send_scanned_email", list_as_text,
       "invalid args `combinedEmails` for command `send_scanned_email`: invalid type: string \"a@b.c\", expected a "
       "sequence"},
      {"save_temp_image", json{{"filename", "a.jpg"}, {"bytes", {1, 256}}},
       "invalid args `bytes` for command `save_temp_image`: invalid value: integer `256`, expected u8"},
      {"save_temp_image", json{{"filename", 5}, {"bytes", {1}}},
       "invalid args `filename` for command `save_temp_image`: invalid type: integer `5`, expected a string"},
      // Only the first failing key is reported, in table order.
      {"save_temp_image", json::object(),
       "invalid args `filename` for command `save_temp_image`: command save_temp_image missing required key filename"},
      {"push_to_xero_draft_bill", json{{"payload", "x"}},
       "invalid args `payload` for command `push_to_xero_draft_bill`: invalid type: string \"x\", expected struct "
       "PushDraftBillPayload"},
      {"push_to_xero_draft_bill", json{{"payload", json::object()}},
       "invalid args `payload` for command `push_to_xero_draft_bill`: missing field `items`"},
      {"push_to_xero_draft_bill",
       json{{"payload", {{"items", {{{"sku", "A"}, {"desc", "d"}, {"qty", "1"}, {"price", 1}}}}}}},
       "invalid args `payload` for command `push_to_xero_draft_bill`: invalid type: string \"1\", expected f64 at "
       "`items[0].qty`"},
      {"make_cover_sheet", json{{"id", "short"}, {"subject", "s"}, {"recipients", json::array()}, {"company", ""}},
       "invalid args `id` for command `make_cover_sheet`: not a cover sheet id"},
      {"save_cover_sheet", json{{"id", "../../etc/passwd"}},
       "invalid args `id` for command `save_cover_sheet`: not a cover sheet id"},
      {"split_cover_batches", json{{"scan", "not json"}, {"sheets", json::array()}, {"lookupFailure", ""}},
       "invalid args `scan` for command `split_cover_batches`: not a scan result"},
  };
  // Each case must fail, match its message in full and be classed kInvalidArgument, which keeps
  // argument mistakes apart from kNotFound and other kinds.
  for (const auto& c : cases) {
    auto r = call(table_, c.command, c.args);
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.error_kind(), ErrorKind::kInvalidArgument) << c.command;
  }
}

TEST(CoverSheetCommands, MakeWritesThePdfInTheWorkingFolderAndOpensIt) {
  test::TempDir dir{"corvane-cmd"};
  // A standalone table, so the context can record open_uri calls instead of opening anything.
  CommandContext ctx = context_in(dir.path());
  std::vector<std::string> opened;
  ctx.open_uri = [&](const std::string& uri) { opened.push_back(uri); };
  CommandTable table{std::move(ctx), 1};
  auto made = call(table, "make_cover_sheet",
                   json{{"id", "7K2M9QXR4D"}, {"subject", "Post"}, {"recipients", {"a@x.test"}}, {"company", ""}});
  ASSERT_TRUE(made) << made.error();
  // The PDF name is built from the id and placed in the larchet_wms_ocr working folder under
  // tmpdir. The command returns that path as its result.
  fs::path pdf = dir.path() / "larchet_wms_ocr" / "cover_sheet_7K2M9QXR4D.pdf";
  EXPECT_EQ(made->get<std::string>(), pdf.string());
  std::ifstream in(pdf, std::ios::binary);
  // Only the five-byte %PDF- signature is checked, not the rest of the document.
  std::string head(5, '\0');
  in.read(head.data(), 5);
  EXPECT_EQ(head, "%PDF-");
  EXPECT_EQ(opened, std::vector<std::string>{"file://" + pdf.string()});
}

TEST_F(CommandsTest, GreetAndTriggerSync) {
  auto g = call(table_, "greet", json{{"name", "Ann"}});
  ASSERT_TRUE(g);
  // greet is matched only by prefix (rfind at position 0), so text after the greeting may vary.
  EXPECT_EQ(g->get<std::string>().rfind("Hello, Ann!", 0), 0u);
  auto s = call(table_, "trigger_sync", json::object());
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "Sync completed successfully");
}

TEST_F(CommandsTest, UnknownCommandDoesNotDisturbLaterCalls) {
  // A refused name must never invoke the callback (FAIL would fire) and must leave the table able
  // to serve the next call.
  EXPECT_FALSE(table_.dispatch("no_such_command", json::object(), [](Result<json>) { FAIL(); }));
  EXPECT_TRUE(call(table_, "greet", json{{"name", "x"}}));
}

TEST_F(CommandsTest, SaveTempImageWritesOnlyInsideTheWorkingFolder) {
  auto dir = tmp_ / "larchet_wms_ocr";
  auto first = call(table_, "save_temp_image", json{{"filename", "scan.jpg"}, {"bytes", {1, 2, 3}}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->get<std::string>(), (dir / "scan.jpg").string());
  // Saving the same name twice returns the same path and replaces the content: 3 bytes and then 1
  // byte leave a 1-byte file.
  auto second = call(table_, "save_temp_image", json{{"filename", "scan.jpg"}, {"bytes", {9}}});
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(fs::file_size(dir / "scan.jpg"), 1u);  // replaced, not appended
  // Only the last path component is kept: ../../evil/x.png becomes x.png in the working folder,
  // and no evil folder appears beside it.
  auto nested = call(table_, "save_temp_image", json{{"filename", "../../evil/x.png"}, {"bytes", json::array()}});
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->get<std::string>(), (dir / "x.png").string());
  EXPECT_EQ(fs::file_size(dir / "x.png"), 0u);
  EXPECT_FALSE(fs::exists(tmp_ / "evil"));
  // A name of .. has no usable final component, so the save is refused.
  EXPECT_FALSE(call(table_, "save_temp_image", json{{"filename", ".."}, {"bytes", {1}}}));
}

TEST_F(CommandsTest, ReadFileBase64) {
  std::ofstream(tmp_ / "f.bin", std::ios::binary) << std::string("\x00\xff\x10", 3);
  auto r = call(table_, "read_file_base64", json{{"path", (tmp_ / "f.bin").string()}});
  ASSERT_TRUE(r);
  // The bytes 00 FF 10 split into the six-bit groups 0, 15, 60 and 16, which are A, P, 8 and Q.
  // There is no padding because 3 bytes fill whole groups.
  EXPECT_EQ(*r, "AP8Q");
  std::ofstream(tmp_ / "empty.bin");
  // An empty file is a success with an empty string, not an error.
  EXPECT_EQ(*call(table_, "read_file_base64", json{{"path", (tmp_ / "empty.bin").string()}}), "");
  auto missing = call(table_, "read_file_base64", json{{"path", (tmp_ / "nope").string()}});
  ASSERT_FALSE(missing);
  // The message has the "text (os error N)" form, here with ENOENT's number 2.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// A hostile or mistaken path must not take the window's memory: the size is
// checked before reading, and again while reading for files without one.
TEST_F(CommandsTest, ReadFileBase64RefusesFilesAboveTheLimitWithoutReadingThem) {
  const fs::path big = tmp_ / "big.pdf";
  { std::ofstream(big, std::ios::binary); }
  // 2 << 30 bytes is 2048 MB, the figure the refusal message reports.
  fs::resize_file(big, std::uint64_t{2} << 30);  // sparse: 2 GB that takes no disk
  struct rusage before {};
  // On Linux ru_maxrss is in kilobytes, so the bound below allows at most 64 MB of peak growth,
  // far below what reading the 2 GB file would take.
  getrusage(RUSAGE_SELF, &before);
  auto r = call(table_, "read_file_base64", json{{"path", big.string()}});
  struct rusage after {};
  getrusage(RUSAGE_SELF, &after);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The file is too large to open (2048 MB): " + big.string() +
                           ". Files up to 128 MB can be opened, because the whole file is handed to the page in "
                           "memory at once.");
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kilobytes of peak memory added";

  struct Case {
    std::string path;
    std::uint64_t limit;
    bool ok;
  };
  std::ofstream(tmp_ / "ten.bin", std::ios::binary) << "0123456789";
  // The limit is inclusive: a 10-byte file passes at 10 and fails at 9. /dev/zero has no size to
  // check and never ends, so only the check during reading can stop it at 1 MB.
  for (const Case& c : std::vector<Case>{{(tmp_ / "ten.bin").string(), 10, true},
                                         {(tmp_ / "ten.bin").string(), 9, false},
                                         {"/dev/zero", 1 << 20, false}}) {
    auto got = corvane::host::read_file_base64(c.path, c.limit);
    EXPECT_EQ(got.ok(), c.ok) << c.path << " " << c.limit;
    if (!got) {
      EXPECT_NE(got.error().find("is too large to open"), std::string::npos) << got.error();
    }
  }
}

TEST_F(CommandsTest, SecretSettingsCrossTheBridgeProtectedAndComeBackPlain) {
  CommandContext ctx = context_in(tmp_);
  // The cipher is built from a key string and a state folder under tmp_. The fixture's context has
  // none, so this table is separate.
  ctx.settings_cipher = std::make_shared<SettingsCipher>("installation-cloud-key", tmp_ / "state");
  CommandTable table(std::move(ctx), 1);
  auto stored = call(table, "protect_setting", json{{"key", "gemini_api_key"}, {"value", "AIza-secret"}});
  ASSERT_TRUE(stored) << stored.error();
  // The stored form must not contain the plaintext anywhere, and revealing it with the same key
  // name must restore the plaintext.
  EXPECT_EQ(stored->get<std::string>().find("AIza-secret"), std::string::npos);
  auto plain = call(table, "reveal_setting", json{{"key", "gemini_api_key"}, {"value", *stored}});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, "AIza-secret");
  // A plain value that was never protected is returned unchanged.
  EXPECT_EQ(*call(table, "reveal_setting", json{{"key", "smtp_pass"}, {"value", "legacy-plain"}}), "legacy-plain");
  // The key alone is refused, with value named as the missing key.
  auto missing = call(table, "protect_setting", json{{"key", "smtp_pass"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `value` for command `protect_setting`: command protect_setting missing required key value");
}

TEST_F(CommandsTest, AutomationEventCommandExistsOnlyUnderAutomation) {
  // Under the fixture's context the command is not registered at all, so dispatch returns false
  // and the callback must not run.
  EXPECT_FALSE(table_.dispatch("automation_emit_event", json::object(), [](Result<json>) { FAIL(); }));

  std::mutex m;
  std::vector<std::pair<std::string, json>> events;
  // emitter is written by the sink under m, and caller is kept so the two threads can be compared.
  std::thread::id caller = std::this_thread::get_id(), emitter;
  CommandContext ctx = context_in(tmp_);
  ctx.automation = true;
  ctx.events = [&](const std::string& event, const json& payload) {
    std::lock_guard<std::mutex> l(m);
    events.emplace_back(event, payload);
    emitter = std::this_thread::get_id();
  };
  CommandTable with_events(std::move(ctx), 1);
  auto r = call(with_events, "automation_emit_event", json{{"event", "probe"}, {"payload", {{"n", 1}}}});
  ASSERT_TRUE(r) << r.error();
  // Taking m before reading orders this read after the sink's write on the worker thread.
  std::lock_guard<std::mutex> l(m);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "probe");
  EXPECT_EQ(events[0].second, (json{{"n", 1}}));
  EXPECT_NE(emitter, caller) << "sent from a worker thread, as a core module would";
  // The automation command is registered after all the standard ones, so it sits last in names().
  EXPECT_EQ(with_events.names().back(), "automation_emit_event");
}

// The declared arguments are the ones each command reads: leaving any one out,
// or giving it the wrong type, is refused with that key named.
TEST_F(CommandsTest, EveryCommandReadsExactlyTheArgumentsItDeclares) {
  // sample gives a value of the right JSON shape for each declared type. wrong gives a number
  // where text is declared and text for every other type, so the type always mismatches.
  auto sample = [](ArgType t) -> json {
    switch (t) {
      case ArgType::kText: return "x";
      case ArgType::kU16: return 25;
      case ArgType::kBytes: return json::array({1, 2});
      case ArgType::kTextList: return json::array({"a@b.c"});
      case ArgType::kObject: return json::object();
    }
    // Reached only for a value outside the listed enumerators. It keeps every path of the lambda
    // returning a value.
    return nullptr;
  };
  auto wrong = [](ArgType t) -> json { return t == ArgType::kText ? json(5) : json("x"); };
  for (const auto& spec : table_.contract()) {
    json full = json::object();
    for (const auto& a : spec.args) full[a.key] = sample(a.type);
    for (const auto& a : spec.args) {
      // Each key is dropped or mistyped alone, with every other key present, so the refusal must
      // name exactly that key.
      const std::string prefix = std::string("invalid args `") + a.key + "` for command `" + spec.name + "`: ";
      json missing = full;
      missing.erase(a.key);
      auto r = call(table_, spec.name, missing);
      ASSERT_FALSE(r) << spec.name << " without " << a.key;
      // A missing key has one fixed message, while a mistyped key is checked by prefix only, since
      // the reason after the colon depends on the type.
      EXPECT_EQ(r.error(), prefix + "command " + spec.name + " missing required key " + a.key);
      json mistyped = full;
      mistyped[a.key] = wrong(a.type);
      auto m = call(table_, spec.name, mistyped);
      ASSERT_FALSE(m) << spec.name << " with a mistyped " << a.key;
      EXPECT_EQ(m.error().rfind(prefix, 0), 0u) << m.error();
    }
  }
}
