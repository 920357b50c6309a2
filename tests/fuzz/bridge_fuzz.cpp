// The bridge envelope and the command-argument readers: one page message
// per input. Every message must get exactly one answer, and every answer
// must be a JSON envelope the page can read.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "fuzz_check.h"
#include "host/bridge.h"
#include "xero_auth/xero.h"

using namespace corvane;
using namespace corvane::host;
using nlohmann::json;

namespace {

std::filesystem::path g_dir;
CommandTable* g_table = nullptr;
Bridge* g_bridge = nullptr;

// The event path: the script the page evaluates must carry the event name
// and payload as two JSON values and nothing else.
void check_event(const std::string& event, const json& payload) {
  // Everything after the fixed prefix is read back as JSON: the event name first, then the
  // payload, so the script is checked by parsing it rather than by rebuilding the expected text.
  const std::string script = event_script(event, payload);
  const std::string prefix = "window.__SHELL_EMIT__ && window.__SHELL_EMIT__(";
  FUZZ_CHECK(script.compare(0, prefix.size(), prefix) == 0, "%s", script.c_str());
  std::istringstream in(script.substr(prefix.size()));
  json e, p;
  in >> e;
  char comma = 0, space = 0;
  // The two values must be separated by exactly a comma and one space; any other character here
  // fails the check.
  in.get(comma).get(space);
  FUZZ_CHECK(comma == ',' && space == ' ', "%s", script.c_str());
  in >> p;
  // Whatever remains after the payload must be exactly ");". Any extra character or statement in
  // the tail fails.
  std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  FUZZ_CHECK(rest == ");", "script tail %s", rest.c_str());
  FUZZ_CHECK(e == json(event), "event %s", event.c_str());
  FUZZ_CHECK(p == payload, "payload %s", payload.dump().c_str());
  // Raw CR or LF bytes are not allowed in the script, even though the parsed values already
  // matched.
  FUZZ_CHECK(script.find('\n') == std::string::npos && script.find('\r') == std::string::npos, "line break");
}

std::string text_member(const json& j, const char* key) {
  auto it = j.find(key);
  // A missing or non-string member yields an empty string, so such messages never match a command
  // name or a sql op below.
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Messages whose command or operation would reach files, the network or a
// scanner are not sent: the readers those commands use are checked directly.
bool safe_to_send(const json& msg) {
  // Non-objects, including unparsable input, are always sent, so the bridge's refusal of them is
  // exercised.
  if (!msg.is_object()) return true;
  const std::string kind = text_member(msg, "kind");
  if (kind == "invoke") {
    const std::string name = text_member(msg, "name");
    if (name == "greet" || name == "automation_emit_event") return true;
    // A name found in the command table is held back unless it is one of the two above; names
    // absent from the table are sent.
    for (const auto& n : g_table->names())
      if (n == name) return false;
    return true;
  }
  if (kind == "sql") {
    const std::string op = text_member(msg, "op");
    // Only these four sql ops are held back; any other op string, including an empty one, is sent.
    return op != "load" && op != "select" && op != "execute" && op != "close";
  }
  return true;
}

std::string send(const std::string& text) {
  std::mutex m;
  std::condition_variable cv;
  int answers = 0;
  std::string answer;
  // The callback counts every answer under the mutex, so a second answer delivered before the wait
  // returns shows up in the count below.
  g_bridge->handle(text, [&](std::string a) {
    std::lock_guard<std::mutex> l(m);
    ++answers;
    answer = std::move(a);
    cv.notify_all();
  });
  std::unique_lock<std::mutex> l(m);
  // The predicate form returns false only if ten seconds pass with no answer at all.
  FUZZ_CHECK(cv.wait_for(l, std::chrono::seconds(10), [&] { return answers > 0; }), "no answer");
  FUZZ_CHECK(answers == 1, "%d answers", answers);
  return answer;
}

void check_envelope(const std::string& envelope) {
  // Accepting first means the parse below cannot throw on a bad envelope.
  FUZZ_CHECK(json::accept(envelope), "envelope is not JSON: %s", envelope.c_str());
  const json a = json::parse(envelope);
  FUZZ_CHECK(a.is_object() && a.contains("ok") && a["ok"].is_boolean(), "%s", envelope.c_str());
  if (a["ok"].get<bool>()) {
    // A success has exactly two members, "ok" and "value".
    FUZZ_CHECK(a.size() == 2 && a.contains("value"), "%s", envelope.c_str());
  } else {
    FUZZ_CHECK(a.contains("error") && a["error"].is_string() && !a["error"].get<std::string>().empty(), "%s",
               envelope.c_str());
    // A failure carries its error kind beside the text; a refused foreign
    // frame carries the text alone.
    FUZZ_CHECK(a.size() == 2 || (a.size() == 3 && a.contains("kind") && a["kind"].is_string()), "%s", envelope.c_str());
  }
}

// Each reader on each member: it accepts exactly the values of its type and
// otherwise names the key and the command.
void check_readers(const json& args) {
  if (!args.is_object()) {
    // For a non-object argument value, the text reader must refuse even an arbitrary key.
    FUZZ_CHECK(!args::text(args, "x", "c"), "text reader accepted a non-object");
    return;
  }
  int n = 0;
  // At most eight members are checked per input, which bounds the work for large objects.
  for (auto it = args.begin(); it != args.end() && n < 8; ++it, ++n) {
    const std::string key = it.key();
    // Readers take the key as a C string, which would end at the NUL and look up a different key,
    // so such keys are skipped.
    if (key.find('\0') != std::string::npos) continue;
    const json& v = it.value();
    const std::string prefix = "invalid args `" + key + "` for command `cmd`: ";
    auto t = args::text(args, key.c_str(), "cmd");
    FUZZ_CHECK(bool(t) == v.is_string(), "text %s", v.dump().c_str());
    if (t) FUZZ_CHECK(*t == v.get<std::string>(), "text value");
    if (!t) FUZZ_CHECK(t.error().rfind(prefix, 0) == 0, "%s", t.error().c_str());

    auto u = args::u16(args, key.c_str(), "cmd");
    // Floats never pass, because is_number_integer is false for them. For example, 65535 passes
    // while 65536, -1 and 3.0 are refused.
    const bool is_u16 = (v.is_number_unsigned() && v.get<std::uint64_t>() <= 65535) ||
                        (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 65535);
    FUZZ_CHECK(bool(u) == is_u16, "u16 %s", v.dump().c_str());
    if (u) FUZZ_CHECK(*u == v.get<std::int64_t>(), "u16 value %s", v.dump().c_str());
    if (!u) FUZZ_CHECK(u.error().rfind(prefix, 0) == 0, "%s", u.error().c_str());

    auto b = args::bytes(args, key.c_str(), "cmd");
    bool all_bytes = v.is_array();
    if (all_bytes)
      for (const auto& e : v)
        all_bytes = all_bytes && (e.is_number_unsigned() || e.is_number_integer()) && e.get<std::int64_t>() >= 0 &&
                    e.get<std::int64_t>() <= 255 && !(e.is_number_unsigned() && e.get<std::uint64_t>() > 255);
    FUZZ_CHECK(bool(b) == all_bytes, "bytes %s", v.dump().c_str());
    if (b) {
      FUZZ_CHECK(b->size() == v.size(), "bytes size");
      for (std::size_t i = 0; i < b->size(); ++i) FUZZ_CHECK((*b)[i] == v[i].get<int>(), "byte %zu", i);
    }

    auto l = args::text_list(args, key.c_str(), "cmd");
    bool all_text = v.is_array();
    // An empty array counts as a valid text list, and a single non-string element refuses the
    // whole list.
    if (all_text)
      for (const auto& e : v) all_text = all_text && e.is_string();
    FUZZ_CHECK(bool(l) == all_text, "text list %s", v.dump().c_str());
    if (l) FUZZ_CHECK(json(*l) == v, "text list value");
  }
  FUZZ_CHECK(!args::text(args, "no such key \x01", "cmd"), "missing key accepted");
  // The draft bill payload is the one structured argument.
  if (auto p = args.find("payload"); p != args.end()) {
    auto bill = xero::parse_draft_bill_payload(*p);
    if (bill) {
      // The strict error handler makes dump throw on invalid UTF-8 instead of replacing it, so a
      // bill built from fuzzed text must serialize cleanly.
      const std::string doc = xero::invoice_document(*bill).dump(-1, ' ', false, json::error_handler_t::strict);
      FUZZ_CHECK(json::accept(doc), "invoice document");
    } else {
      FUZZ_CHECK(!bill.error().empty(), "empty payload error");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/corvane-bridge-fuzz-XXXXXX";
  // mkdtemp fills in the XXXXXX in place and creates the directory. Without it there is nowhere to
  // put the store, so the run aborts.
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  g_dir = tmpl;
  std::atexit([] {
    std::error_code ec;
    // The error_code overload keeps cleanup at exit from throwing.
    std::filesystem::remove_all(g_dir, ec);
  });
  CommandContext ctx;
  ctx.automation = true;
  ctx.tmpdir = g_dir.string();
  // Every event a command emits while handling an input goes through check_event.
  ctx.events = [](const std::string& event, const json& payload) { check_event(event, payload); };
  g_table = new CommandTable(std::move(ctx), 1);
  // The bridge and table are built once and reused for every input, so state can carry from one
  // input to the next.
  g_bridge = new Bridge(
      *g_table, std::make_unique<store::SqlRegistry>(g_dir, std::map<std::string, std::vector<store::Migration>>{}),
      "1.2.3", json{{"cloudUrl", "http://x"}});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // With exceptions off, bad JSON becomes a discarded value, which is not an object, so it takes
  // the non-object path below.
  const json msg = json::parse(text, nullptr, false);
  // Readers are checked before the send filter, so arguments of withheld commands are still
  // covered.
  if (msg.is_object() && msg.contains("args")) check_readers(msg["args"]);
  if (!safe_to_send(msg)) return 0;
  const std::string envelope = send(text);
  check_envelope(envelope);
  const json a = json::parse(envelope);
  if (!msg.is_object()) {
    // Any message that is not an object, parsed or not, must be refused.
    FUZZ_CHECK(!a["ok"].get<bool>(), "non-object message answered ok");
    return 0;
  }
  // greet: the one command whose whole answer is known here.
  if (text_member(msg, "kind") == "invoke" && text_member(msg, "name") == "greet") {
    // A greet without args is treated as empty args, so it must fail because it has no name.
    const json args = msg.contains("args") ? msg["args"] : json::object();
    if (args.is_object() && args.contains("name") && args["name"].is_string()) {
      FUZZ_CHECK(a["ok"] == true && a["value"] == greet(args["name"].get<std::string>()), "%s", envelope.c_str());
    } else {
      FUZZ_CHECK(a["ok"] == false, "%s", envelope.c_str());
    }
  }
  return 0;
}
