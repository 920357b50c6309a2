// The bridge protocol without a window: envelopes, message kinds, malformed
// messages and the SQL operations on the store thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "host/bridge.h"
#include "temp_dir.h"

using namespace corvane;
using namespace corvane::host;
using nlohmann::json;

namespace {

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest()
      : table_(CommandContext{}, 2),
        bridge_(table_,
                std::make_unique<store::SqlRegistry>(dir_.path(),
                                                     std::map<std::string, std::vector<store::Migration>>{
                                                         {"sqlite:warehouse.db", {store::initial_migration()}}}),
                "9.8.7", json{{"cloudUrl", "http://x"}}) {}

  // Compares answers as parsed JSON, so member order is ignored; send_raw is used where the order
  // itself is under test.
  json send(const std::string& text) { return json::parse(send_raw(text)); }
  // Sends one message and waits for its one answer, from whichever thread.
  std::string send_raw(const std::string& text) {
    // The answer callback may run on another thread, such as the store thread, so the answers are
    // guarded by a mutex and signalled through the condition variable.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> answers;
    bridge_.handle(text, [&](std::string a) {
      std::lock_guard<std::mutex> l(m);
      answers.push_back(std::move(a));
      cv.notify_all();
    });
    std::unique_lock<std::mutex> l(m);
    // The predicate also covers an answer that arrived before the wait began, and spurious
    // wake-ups.
    cv.wait(l, [&] { return !answers.empty(); });
    // Counts only the answers present when the first one woke the wait.
    EXPECT_EQ(answers.size(), 1u);
    return answers.front();
  }
  json send_msg(const json& msg) { return send(msg.dump()); }
  // Always names the warehouse database and always sends "values", an empty array by default; a
  // message without "values" has to go through send_msg.
  json sql(const std::string& op, const std::string& statement = "", const json& values = json::array()) {
    return send_msg(
        json{{"kind", "sql"}, {"op", op}, {"db", "sqlite:warehouse.db"}, {"sql", statement}, {"values", values}});
  }

  // Declared before table_ and bridge_ so it is constructed first: the constructor hands
  // dir_.path() to the registry, which creates warehouse.db in that folder.
  test::TempDir dir_;
  CommandTable table_;
  Bridge bridge_;
};

json ok(const json& value) { return json{{"ok", true}, {"value", value}}; }
// The default kind "other" is the name that ErrorKind::kOther crosses as.
json failure(const std::string& text, const std::string& kind = "other") {
  return json{{"ok", false}, {"error", text}, {"kind", kind}};
}

}  // namespace

TEST(BridgeEnvelope, OkAndErrorShapesAndInvalidUtf8) {
  EXPECT_EQ(json::parse(answer_ok(json{{"a", 1}})), (json{{"ok", true}, {"value", {{"a", 1}}}}));
  EXPECT_EQ(json::parse(answer_error("Boom \"x\"")), failure("Boom \"x\""));
  // The 0xFF byte is not valid UTF-8; it becomes U+FFFD (EF BF BD), so the answer stays valid
  // JSON.
  EXPECT_EQ(json::parse(answer_error(std::string("bad \xff byte"))), failure("bad \xEF\xBF\xBD byte"));
}

// The page branches on the kind; the text beside it is the one it shows.
TEST(BridgeEnvelope, EveryErrorKindCrossesByName) {
  const std::vector<std::pair<ErrorKind, std::string>> kinds = {
      {ErrorKind::kOther, "other"},
      {ErrorKind::kNotFound, "not_found"},
      {ErrorKind::kIo, "io"},
      {ErrorKind::kInvalidArgument, "invalid_argument"},
      {ErrorKind::kBusy, "busy"},
      {ErrorKind::kExternal, "external"},
      {ErrorKind::kConflict, "conflict"},
  };
  for (const auto& [kind, name] : kinds) {
    // The streamed name labels whichever kind fails.
    EXPECT_EQ(json::parse(answer_error(err(kind, "text of " + name))), failure("text of " + name, name)) << name;
  }
}

TEST(BridgeEnvelope, EventScriptCarriesJsonOnly) {
  // The single quote in the data stays as it is, because the script quotes its strings with double
  // quotes.
  EXPECT_EQ(event_script("xero-auth-success", json{{"companyId", "c'1"}}),
            "window.__SHELL_EMIT__ && window.__SHELL_EMIT__(\"xero-auth-success\", {\"companyId\":\"c'1\"});");
  // A name that tries to close the call stays one string literal.
  EXPECT_EQ(event_script("a\");alert(1);//", nullptr),
            "window.__SHELL_EMIT__ && window.__SHELL_EMIT__(\"a\\\");alert(1);//\", null);");
}

TEST_F(BridgeTest, MessageKindsAndMalformedMessages) {
  struct Case {
    std::string text;
    json answer;
  };
  // An empty object reports an empty kind after the colon, while text that is not JSON or is not
  // an object gets the bare "malformed bridge message".
  const std::vector<Case> cases = {
      {R"({"kind":"version"})", ok("9.8.7")},
      {R"({"kind":"config"})", ok(json{{"cloudUrl", "http://x"}})},
      {R"({"kind":"invoke","name":"greet","args":{"name":"Ann"}})",
       ok("Hello, Ann! You've been greeted by the Corvane backend.")},
      {R"({"kind":"invoke","name":"nope"})", failure("Command nope not found", "not_found")},
      {R"({"kind":"invoke","name":"greet"})",
       failure("invalid args `name` for command `greet`: command greet missing required key name", "invalid_argument")},
      {R"({"kind":"teleport"})", failure("unknown bridge message: teleport", "invalid_argument")},
      {R"({})", failure("unknown bridge message: ", "invalid_argument")},
      {"not json", failure("malformed bridge message", "invalid_argument")},
      {"[1,2]", failure("malformed bridge message", "invalid_argument")},
      {"null", failure("malformed bridge message", "invalid_argument")},
  };
  for (const auto& c : cases) EXPECT_EQ(send(c.text), c.answer) << c.text;
  // A member of the wrong type is answered, not thrown.
  json typed = send(R"({"kind":5})");
  EXPECT_EQ(typed["ok"], false);
  // Only the prefix is checked, because the reader's own description follows it.
  EXPECT_EQ(typed["error"].get<std::string>().rfind("malformed bridge message: ", 0), 0u) << typed;
}

TEST_F(BridgeTest, SqlOperationsByName) {
  // Nothing is loaded yet, so execute fails with the default kind.
  EXPECT_EQ(sql("execute"), failure("database sqlite:warehouse.db not loaded"));
  EXPECT_EQ(sql("load"), ok("sqlite:warehouse.db"));
  // The array binds to $1, $2 and $3 in order; the first row gets insert id 1.
  EXPECT_EQ(sql("execute", "INSERT INTO Users (id, name, role) VALUES ($1, $2, $3)", json{"u-1", "Ann", "ADMIN"}),
            ok(json{{"rowsAffected", 1}, {"lastInsertId", 1}}));
  // A duplicate key is a conflict; any other refusal is not.
  EXPECT_EQ(sql("execute", "INSERT INTO Users (id, name, role) VALUES ($1, $2, $3)", json{"u-1", "Bo", "ADMIN"}),
            failure("UNIQUE constraint failed: Users.id", "conflict"));
  EXPECT_EQ(sql("execute", "INSERT INTO Users (id, name, role, barcode) VALUES ('u-2', 'Cy', 'PICKER', 'B')"),
            ok(json{{"rowsAffected", 1}, {"lastInsertId", 2}}));
  EXPECT_EQ(sql("execute", "INSERT INTO Users (id, name, role, barcode) VALUES ('u-3', 'Di', 'PICKER', 'B')"),
            failure("UNIQUE constraint failed: Users.barcode", "conflict"));
  // A NOT NULL refusal keeps the kind "other"; only the unique-key cases are conflicts.
  EXPECT_EQ(sql("execute", "INSERT INTO Users (id, role) VALUES ('u-4', 'PICKER')"),
            failure("NOT NULL constraint failed: Users.name"));
  // lastInsertId is still 2: the DELETE does not reset it, so it carries the row id of the last
  // insert, u-2.
  EXPECT_EQ(sql("execute", "DELETE FROM Users WHERE id IN ('u-2')"),
            ok(json{{"rowsAffected", 1}, {"lastInsertId", 2}}));
  // Column order is the statement's, not alphabetical.
  EXPECT_EQ(
      send_raw(json{
          {"kind", "sql"}, {"op", "select"}, {"db", "sqlite:warehouse.db"}, {"sql", "SELECT role, name, id FROM Users"}}
                   .dump()),
      R"({"ok":true,"value":[{"role":"ADMIN","name":"Ann","id":"u-1"}]})");
  // An object binds by name, here ":id".
  EXPECT_EQ(sql("select", "SELECT name FROM Users WHERE id = :id", json{{"id", "u-1"}}),
            ok(json::array({json{{"name", "Ann"}}})));
  EXPECT_EQ(sql("drop"), failure("unknown sql operation: drop", "invalid_argument"));
  // The first close reports true because a database was open; the second reports false because
  // nothing is loaded any more.
  EXPECT_EQ(sql("close"), ok(true));
  EXPECT_EQ(sql("close"), ok(false));
}

TEST_F(BridgeTest, SqlValuesMustBeAnArrayOrAnObject) {
  ASSERT_EQ(sql("load"), ok("sqlite:warehouse.db"));
  // A string, a number, null and a boolean are each refused the same way.
  for (const json& values : {json("u-1"), json(7), json(nullptr), json(true)}) {
    EXPECT_EQ(sql("execute", "INSERT INTO Users (id, name, role) VALUES ($1, 'x', 'y')", values),
              failure("The statement values must be an array or an object", "invalid_argument"))
        << values;
  }
  // A count of zero shows that the refusal happens before any statement runs.
  EXPECT_EQ(sql("select", "SELECT count(*) AS n FROM Users"), ok(json::array({json{{"n", 0}}})))
      << "nothing was written";
  // Missing values mean none.
  EXPECT_EQ(
      send_msg(json{{"kind", "sql"}, {"op", "select"}, {"db", "sqlite:warehouse.db"}, {"sql", "SELECT 1 AS one"}}),
      ok(json::array({json{{"one", 1}}})));
}

// Only the document given the token is answered: a frame inside the page
// reaches the same handler but does not know it.
TEST_F(BridgeTest, WithAPageTokenOnlyMessagesCarryingItAreAnswered) {
  EXPECT_EQ(send_msg(json{{"kind", "version"}}), ok("9.8.7")) << "no token required until one is set";
  bridge_.require_page_token("0123456789abcdef0123456789abcdef");
  // The refusal carries no "kind", and the comparison is exact, so a kind member would fail it.
  const json refused = json{{"ok", false}, {"error", Bridge::kForeignFrameError}};
  // No token, a token differing only in its last character, a 16-character prefix, a number in
  // place of the text, and sql and invoke messages are all refused alike.
  for (const json& msg :
       {json{{"kind", "version"}}, json{{"kind", "version"}, {"token", "0123456789abcdef0123456789abcdee"}},
        json{{"kind", "version"}, {"token", "0123456789abcdef"}}, json{{"kind", "version"}, {"token", 12345}},
        json{{"kind", "sql"}, {"op", "load"}, {"db", "sqlite:warehouse.db"}},
        json{{"kind", "invoke"}, {"name", "greet"}, {"args", {{"name", "frame"}}}}}) {
    EXPECT_EQ(send_msg(msg), refused) << msg.dump();
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "warehouse.db")) << "a refused load opens nothing";
  // The same message with the exact token is answered again.
  EXPECT_EQ(send_msg(json{{"kind", "version"}, {"token", "0123456789abcdef0123456789abcdef"}}), ok("9.8.7"));
  EXPECT_EQ(send_msg(json{{"kind", "invoke"},
                          {"name", "greet"},
                          {"args", {{"name", "page"}}},
                          {"token", "0123456789abcdef0123456789abcdef"}}),
            ok("Hello, page! You've been greeted by the Corvane backend."));
}

// Only the origins of the given addresses reach connect-src: the path is dropped and the host
// lower-cased (API.xero.com becomes api.xero.com), a repeat appears once, in order of first
// appearance, and the empty string, the file address and the one carrying "; script-src *" are
// left out, so no input can add a directive.
TEST(PagePolicy, ScriptsAndWorkersAreTheOwnAssetsAndConnectionsTheNamedServices) {
  std::string csp = page_content_security_policy({"http://127.0.0.1:41234/api/sql", "https://API.xero.com/api.xro/2.0",
                                                  "https://identity.xero.com", "https://api.xero.com/x", "",
                                                  "file:///etc/passwd", "https://evil.example; script-src *",
                                                  "https://generativelanguage.googleapis.com/v1beta"});
  EXPECT_EQ(
      csp,
      "default-src 'self'; script-src 'self'; worker-src 'self'; connect-src 'self' data: blob: http://127.0.0.1:41234 "
      "https://api.xero.com https://identity.xero.com https://generativelanguage.googleapis.com; img-src 'self' "
      "data: blob:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; object-src 'none'; base-uri "
      "'none'; form-action 'none'; frame-ancestors 'none'");
}
