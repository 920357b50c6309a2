/*
 * Turns one request into a Reply. handle runs parse and then run: parse checks the X-API-KEY
 * header, the JSON nesting depth, a value-counting parse and the body's api_key, and reads the
 * action. run sends ping to the backend, apply to apply(), and query or execute through translate,
 * bind_values and backend_.run. Every refusal is a JSON body from failure_body with status "error"
 * and a message. The only state shared between threads is the per-address refusal log, guarded by
 * refusal_log_mu_.
 */
#include "cloud/handler.h"

#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "cloud/log.h"
#include "common/crypto.h"

namespace corvane::cloud {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Header and body key failures answer with this same text.
constexpr std::string_view kBadKey = "Invalid or missing API key";

// Compact output that leaves non-ASCII as UTF-8; invalid UTF-8 in a string is replaced rather than
// making dump throw.
std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

Reply failure(int status, std::string_view message) { return Reply{status, failure_body(message)}; }

// Keeps log lines bounded: a 200-byte statement becomes its first 160 bytes plus "...", 163 in
// all.
std::string shorten(std::string_view sql) {
  constexpr std::size_t kMax = 160;
  if (sql.size() <= kMax) return std::string(sql);
  return std::string(sql.substr(0, kMax)) + "...";
}

// JSON nested deeper than any request needs is refused before parsing, so
// nothing later (parser, copies, destructors) walks an unbounded depth.
constexpr int kMaxDepth = 16;

// Counts brackets only outside strings. A backslash skips the next character, so an escaped quote
// does not end the string. Seventeen nested openers return true at the seventeenth. Unbalanced
// closers only lower the count; the parser rejects them.
bool nests_too_deep(std::string_view body) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Builds the request's value while counting what it holds: a body of a
// million empty objects would otherwise take gigabytes while parsing. An
// integer outside the 64-bit range is refused here; the parser would turn it
// into a float, a different value than the one sent.
class BoundedParser : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  // The false turns parser exceptions off, so a syntax error shows as the sax_parse result and
  // is_errored().
  explicit BoundedParser(json& root) : json_sax_dom_parser(root, false) {}

  // Non-empty after a parse means a limit stopped it, and this text is answered instead of the
  // generic message.
  std::string refused;

  bool null() { return count() && json_sax_dom_parser::null(); }
  bool boolean(bool v) { return count() && json_sax_dom_parser::boolean(v); }
  bool number_integer(number_integer_t v) { return count() && json_sax_dom_parser::number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return count() && json_sax_dom_parser::number_unsigned(v); }
  // The parser reports an integer too large for 64 bits through this callback. Text without '.',
  // 'e' or 'E' marks that case, as with 18446744073709551616. The message quotes at most 40
  // characters of it.
  bool number_float(number_float_t v, const string_t& text) {
    if (text.find_first_of(".eE") == string_t::npos) {
      refused = "The integer " + text.substr(0, 40) + " is outside the 64-bit range";
      return false;
    }
    return count() && json_sax_dom_parser::number_float(v, text);
  }
  bool string(string_t& v) { return count() && json_sax_dom_parser::string(v); }
  // Containers count as values too, so a body of empty objects reaches the limit. Object keys are
  // not counted.
  bool start_object(std::size_t n) { return count() && json_sax_dom_parser::start_object(n); }
  bool start_array(std::size_t n) { return count() && json_sax_dom_parser::start_array(n); }

 private:
  // Every callback above passes through here first, so the first value past kMaxValues stops the
  // parse before it is stored.
  bool count() {
    if (++values_ <= RequestHandler::kMaxValues) return true;
    refused = "The request carries more than " + std::to_string(RequestHandler::kMaxValues) + " values";
    return false;
  }
  std::size_t values_ = 0;
};

// Orders the request's values to match the statement's placeholders. The
// values are moved out of the request, never copied (a template image is
// megabytes); a name used twice is copied once from its first use.
Result<std::vector<json>> bind_values(const Statement& st, json* params) {
  // Absent or null params are accepted only when the statement has no placeholders.
  std::vector<json> out;
  if (params == nullptr || params->is_null()) {
    if (st.placeholders != 0) return err("The statement has placeholders but no params were sent");
    return out;
  }
  if (params->is_array()) {
    // An array cannot feed :name placeholders; the message tells an empty array apart from a
    // filled one.
    if (st.named) {
      if (!params->empty()) return err("Named placeholders need params as an object");
      return err("The statement has named placeholders but params is an empty array");
    }
    // Positional values must match the number of ? exactly, and are taken in array order.
    if (params->size() != st.placeholders)
      return err("The statement has " + std::to_string(st.placeholders) + " placeholders but " +
                 std::to_string(params->size()) + " params were sent");
    out.reserve(params->size());
    for (auto& v : *params) out.push_back(std::move(v));
    return out;
  }
  if (params->is_object()) {
    if (!st.named) {
      // An empty object is accepted for a statement with no placeholders at all.
      if (st.placeholders == 0 && params->empty()) return out;
      return err("Positional placeholders need params as an array");
    }
    // Every key sent must name a placeholder; this is checked before any value is moved out.
    const std::unordered_set<std::string_view> names(st.names.begin(), st.names.end());
    for (auto it = params->begin(); it != params->end(); ++it) {
      if (!names.count(it.key())) return err("The statement has no placeholder :" + it.key());
    }
    std::unordered_map<std::string_view, std::size_t> first_use;
    out.reserve(st.names.size());
    for (const auto& name : st.names) {
      if (auto seen = first_use.find(name); seen != first_use.end()) {
        // For ":a, :b, :a" the output is [a, b, copy of a]. The first use was moved out of params,
        // so later uses copy from out.
        out.push_back(out[seen->second]);
        continue;
      }
      auto it = params->find(name);
      if (it == params->end()) return err("Missing value for :" + name);
      first_use.emplace(name, out.size());
      out.push_back(std::move(*it));
    }
    return out;
  }
  return err("params must be an array or an object");
}

// Indexed by ApplyStatus, so the order here must follow that enum.
constexpr std::string_view kApplyStatus[] = {"applied", "duplicate", "error"};

}  // namespace

Reply RequestHandler::apply(json& req) const {
  auto writes_it = req.find("writes");
  if (writes_it == req.end() || !writes_it->is_array()) return failure(400, "The request has no writes");
  json& writes = *writes_it;
  if (writes.size() > kMaxApplyWrites)
    return failure(400, "An apply request carries at most " + std::to_string(kMaxApplyWrites) + " writes");

  // Each write is checked as an execute would be; one that fails a check is
  // answered in its place and the others still run, in their order.
  struct Checked {
    std::string id;
    std::optional<Statement> st;
    std::vector<json> values;
    std::string refused;
    std::string sql;  // for the log line of a refusal
  };
  // checked has one slot per write, in request order, so answers come back in the order sent.
  std::vector<Checked> checked(writes.size());
  std::vector<IdempotentWrite> runnable;
  std::vector<std::size_t> runnable_at;
  // Refusals stay in c.refused with no statement. Only writes that pass every check get c.st and
  // reach the backend.
  for (std::size_t i = 0; i < writes.size(); ++i) {
    json& w = writes[i];
    Checked& c = checked[i];
    if (!w.is_object()) {
      c.refused = "A write must be an object with id, sql and params";
      continue;
    }
    auto id = w.find("id");
    if (id != w.end() && id->is_string()) c.id = id->get<std::string>();
    if (c.id.empty() || c.id.size() > kMaxWriteIdBytes) {
      c.refused = "A write needs an id of 1 to " + std::to_string(kMaxWriteIdBytes) + " characters";
      continue;
    }
    auto sql = w.find("sql");
    if (sql == w.end() || !sql->is_string()) {
      c.refused = "The write has no sql";
      continue;
    }
    c.sql = shorten(sql->get_ref<const std::string&>());
    auto st = translate(sql->get_ref<const std::string&>(), backend_.dialect());
    if (!st) {
      c.refused = st.error();
      continue;
    }
    const auto params = w.find("params");
    auto values = bind_values(*st, params == w.end() ? nullptr : &*params);
    if (!values) {
      c.refused = values.error();
      continue;
    }
    c.st = std::move(*st);
    c.values = std::move(*values);
  }
  // runnable holds pointers into checked, which is never resized after this point, so they stay
  // valid through backend_.apply.
  for (std::size_t i = 0; i < checked.size(); ++i) {
    if (!checked[i].st) continue;
    runnable.push_back(IdempotentWrite{checked[i].id, &*checked[i].st, &checked[i].values});
    runnable_at.push_back(i);
  }
  auto outcomes = backend_.apply(runnable);
  // A failure of the whole batch answers 503 with no per-write results.
  if (!outcomes) {
    log_line("apply of " + std::to_string(runnable.size()) + " writes failed: " + outcomes.error());
    return failure(503, outcomes.error());
  }
  std::vector<ApplyOutcome> by_position(checked.size());
  // Maps the k-th outcome back to its write's position. The loop stops at the shorter of the two
  // lists.
  for (std::size_t k = 0; k < runnable_at.size() && k < outcomes->size(); ++k)
    by_position[runnable_at[k]] = std::move((*outcomes)[k]);

  ordered_json answer;
  answer["status"] = "success";
  ordered_json results = ordered_json::array();
  for (std::size_t i = 0; i < checked.size(); ++i) {
    ordered_json r;
    r["id"] = checked[i].id;
    if (!checked[i].st) {
      r["status"] = "error";
      r["message"] = checked[i].refused;
    } else {
      const ApplyOutcome& o = by_position[i];
      r["status"] = kApplyStatus[static_cast<int>(o.status)];
      if (o.status == ApplyStatus::kError) r["message"] = o.message;
    }
    // Errors from checks and from the backend are both logged, with the shortened SQL.
    if (r["status"] == "error")
      log_line("apply write " + checked[i].id + " \"" + checked[i].sql +
               "\" refused: " + r["message"].get<std::string>());
    results.push_back(std::move(r));
  }
  answer["results"] = std::move(results);
  return Reply{200, dump(answer)};
}

std::string failure_body(std::string_view message) {
  ordered_json j;
  j["status"] = "error";
  j["message"] = message;
  return dump(j);
}

// Asks the backend and returns only an HTTP status; the failure text goes to the log.
int RequestHandler::health() const {
  if (auto p = backend_.ping(); !p) {
    log_line("health check failed: " + p.error());
    return 503;
  }
  return 200;
}

bool RequestHandler::key_matches(std::string_view candidate) const {
  return corvane::secure_equals(candidate, api_key_);
}

// The header key is needed first; parse also checks the body's api_key, so a request must carry
// both.
bool RequestHandler::header_key_ok(std::optional<std::string_view> header_key, std::string_view peer) const {
  if (header_key && key_matches(*header_key)) return true;
  log_refusal(peer, "bad or missing X-API-KEY header");
  return false;
}

// A flood of keyless requests must not become a flood of log lines: a few a
// second per address, and then how many were left out.
void RequestHandler::log_refusal(std::string_view peer, std::string_view why) const {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  std::string left_out;
  bool write = false;
  {
    std::lock_guard lock(refusal_log_mu_);
    // Past 4096 addresses, entries idle over a second are pruned. Those with a pending skipped
    // count are kept, so that count can still be reported.
    if (refusal_log_.size() > 4096) {
      for (auto it = refusal_log_.begin(); it != refusal_log_.end();)
        it = now - it->second.window > std::chrono::seconds(1) && it->second.skipped == 0 ? refusal_log_.erase(it)
                                                                                          : std::next(it);
    }
    auto& w = refusal_log_[std::string(peer)];
    // Opens a new one-second window. If kRefusalLinesPerSecond were 3, five refusals within a
    // second log three lines and count two. The next refusal after the second logs with "(2 more
    // refused ...)" appended.
    if (w.lines == 0 || now - w.window >= std::chrono::seconds(1)) {
      if (w.skipped > 0) left_out = " (" + std::to_string(w.skipped) + " more refused from there were not logged)";
      w.window = now;
      w.lines = 0;
      w.skipped = 0;
    }
    if (w.lines < kRefusalLinesPerSecond) {
      ++w.lines;
      write = true;
    } else {
      ++w.skipped;
    }
  }
  // Written after the lock is released, so logging does not hold up other threads' refusals.
  if (write) log_line("refused a request from " + std::string(peer) + ": " + std::string(why) + left_out);
}

Reply RequestHandler::refusal() { return failure(401, kBadKey); }

Reply RequestHandler::handle(std::optional<std::string_view> header_key, std::string_view body,
                             std::string_view peer) const {
  Parsed p = parse(header_key, body, peer);
  if (p.answer) return std::move(*p.answer);
  return run(p);
}

RequestHandler::Parsed RequestHandler::parse(std::optional<std::string_view> header_key, std::string_view body,
                                             std::string_view peer) const {
  Parsed out;
  // The header is checked before any JSON work, so keyless requests cost no parsing.
  if (!header_key_ok(header_key, peer)) {
    out.answer = failure(401, kBadKey);
    return out;
  }
  // The cheap depth scan runs before the parser builds anything.
  if (nests_too_deep(body)) {
    out.answer = failure(400, "The request nests values deeper than " + std::to_string(kMaxDepth) + " levels");
    return out;
  }
  json& req = out.req;
  {
    BoundedParser parser(req);
    const bool parsed = json::sax_parse(body.begin(), body.end(), &parser);
    // A limit refusal is checked first so its own message wins over the generic one.
    if (!parser.refused.empty()) {
      out.answer = failure(400, parser.refused);
      return out;
    }
    if (!parsed || parser.is_errored() || !req.is_object()) {
      out.answer = failure(400, "The request body is not a JSON object");
      return out;
    }
  }
  auto key = req.find("api_key");
  if (key == req.end() || !key->is_string() || !key_matches(key->get_ref<const std::string&>())) {
    log_refusal(peer, "bad or missing api_key");
    out.answer = failure(401, kBadKey);
    return out;
  }
  auto action_it = req.find("action");
  if (action_it != req.end() && action_it->is_string()) out.action = action_it->get<std::string>();
  return out;
}

// True only for a well-formed, authorised ping whose backend ping_is_local reports true.
bool RequestHandler::quick(const Parsed& parsed) const {
  return !parsed.answer && parsed.action == "ping" && backend_.ping_is_local();
}

Reply RequestHandler::run(Parsed& parsed) const {
  if (parsed.answer) return std::move(*parsed.answer);
  json& req = parsed.req;
  const std::string& action = parsed.action;

  // Ping still goes through the backend, and a failed ping answers 503.
  if (action == "ping") {
    if (auto p = backend_.ping(); !p) {
      log_line("ping failed: " + p.error());
      return failure(503, p.error());
    }
    return Reply{200, R"({"status":"success"})"};
  }
  if (action == "apply") return apply(req);
  if (action != "query" && action != "execute") return failure(400, "Unknown action: " + action);

  auto sql_it = req.find("sql");
  if (sql_it == req.end() || !sql_it->is_string()) return failure(400, "The request has no sql");
  const std::string& sql = sql_it->get_ref<const std::string&>();

  // Translated for whichever dialect the backend speaks; a refusal is logged with the shortened
  // SQL.
  auto st = translate(sql, backend_.dialect());
  if (!st) {
    log_line("refused " + action + " \"" + shorten(sql) + "\": " + st.error());
    return failure(400, st.error());
  }
  const auto params_it = req.find("params");
  auto values = bind_values(*st, params_it == req.end() ? nullptr : &*params_it);
  if (!values) return failure(400, values.error());

  auto outcome = backend_.run(*st, *values);
  if (!outcome) {
    log_line(action + " \"" + shorten(sql) + "\" failed: " + outcome.error());
    // The store itself failing (unreachable, a cluster node not ready) is
    // 503, so a terminal with other endpoints moves to one of them.
    const bool store = outcome.error_kind() == ErrorKind::kBusy || outcome.error_kind() == ErrorKind::kIo;
    return failure(store ? 503 : 400, outcome.error());
  }
  ordered_json answer;
  answer["status"] = "success";
  // query answers the rows as data; execute answers only affected_rows.
  if (action == "query") {
    answer["data"] = std::move(outcome->rows);
  } else {
    answer["affected_rows"] = outcome->affected_rows;
  }
  return Reply{200, dump(answer)};
}

}  // namespace corvane::cloud
