#include "host/bridge.h"

#include <algorithm>
#include <cassert>
#include <exception>

#include "common/crypto.h"

namespace corvane::host {
using nlohmann::json;
using nlohmann::ordered_json;

namespace {
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
}  // namespace

std::string answer_ok(const json& value) { return dump(json{{"ok", true}, {"value", value}}); }
const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kOther: return "other";
    case ErrorKind::kNotFound: return "not_found";
    case ErrorKind::kIo: return "io";
    case ErrorKind::kInvalidArgument: return "invalid_argument";
    case ErrorKind::kBusy: return "busy";
    case ErrorKind::kExternal: return "external";
    case ErrorKind::kConflict: return "conflict";
  }
  return "other";
}

std::string answer_error(const std::string& message, ErrorKind kind) {
  return dump(json{{"ok", false}, {"error", message}, {"kind", error_kind_name(kind)}});
}
std::string answer_error(const Error& e) { return answer_error(e.message, e.kind); }

std::string event_script(const std::string& event, const json& payload) {
  // Both parts are JSON texts, which are valid script expressions; nothing
  // of the event's content is ever parsed as code.
  return "window.__SHELL_EMIT__ && window.__SHELL_EMIT__(" + dump(json(event)) + ", " + dump(payload) + ");";
}

namespace {
// scheme://host[:port] of an http(s) address; "" for anything else, and for
// text that could end the source list or add a directive.
std::string origin_of(const std::string& url) {
  std::string lower;
  for (char c : url) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  std::size_t scheme_end = lower.find("://");
  if (scheme_end == std::string::npos) return "";
  std::string scheme = lower.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return "";
  std::size_t host_end = lower.find_first_of("/?#", scheme_end + 3);
  std::string origin = lower.substr(0, host_end);
  if (origin.size() == scheme_end + 3) return "";
  for (char c : origin.substr(scheme_end + 3)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' || c == '[' ||
              c == ']' || c == '_';
    if (!ok) return "";
  }
  return origin;
}
}  // namespace

std::string page_content_security_policy(const std::vector<std::string>& service_urls) {
  // data: and blob: URLs are read in memory and reach no address.
  std::string connect = "'self' data: blob:";
  std::vector<std::string> seen;
  for (const auto& url : service_urls) {
    std::string o = origin_of(url);
    if (o.empty() || std::find(seen.begin(), seen.end(), o) != seen.end()) continue;
    seen.push_back(o);
    connect += " " + o;
  }
  // Images come from data: and blob: URLs of scans; styles may be set from
  // script. Neither can run code.
  return "default-src 'self'; script-src 'self'; worker-src 'self'; connect-src " + connect +
         "; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; object-src 'none'; "
         "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

Bridge::Bridge(CommandTable& commands, std::unique_ptr<store::SqlRegistry> sql, std::string version, json page_config)
    : commands_(commands), version_(std::move(version)), page_config_(std::move(page_config)), sql_(std::move(sql)) {
  assert(sql_ != nullptr);
}

Bridge::~Bridge() = default;

void Bridge::handle(const std::string& message_text, AnswerFn answer) {
  json msg = json::parse(message_text, nullptr, false);
  if (!msg.is_object()) {
    answer(answer_error("malformed bridge message", ErrorKind::kInvalidArgument));
    return;
  }
  if (!page_token_.empty()) {
    auto it = msg.find("token");
    if (it == msg.end() || !it->is_string() || !secure_equals(it->get_ref<const std::string&>(), page_token_)) {
      // The refusal tells a stranger nothing beyond its text: no kind.
      answer(dump(json{{"ok", false}, {"error", kForeignFrameError}}));
      return;
    }
  }
  try {
    route(msg, answer);
  } catch (const std::exception& e) {
    // A member of the wrong type; the page must still get its answer.
    answer(answer_error(std::string("malformed bridge message: ") + e.what(), ErrorKind::kInvalidArgument));
  }
}

void Bridge::route(const json& msg, const AnswerFn& answer) {
  std::string kind = msg.value("kind", "");
  if (kind == "invoke") {
    std::string name = msg.value("name", "");
    json args = msg.contains("args") ? msg["args"] : json::object();
    bool found = commands_.dispatch(
        name, args, [answer](Result<json> r) { answer(r ? answer_ok(*r) : answer_error(r.take_error())); });
    if (!found) answer(answer_error(CommandTable::not_found_error(name), ErrorKind::kNotFound));
  } else if (kind == "version") {
    answer(answer_ok(version_));
  } else if (kind == "config") {
    answer(answer_ok(page_config_));
  } else if (kind == "sql") {
    sql(msg, answer);
  } else {
    answer(answer_error("unknown bridge message: " + kind, ErrorKind::kInvalidArgument));
  }
}

void Bridge::sql(const json& msg, const AnswerFn& answer) {
  // Read on this thread, so a malformed member is answered before anything
  // is queued.
  std::string op = msg.value("op", "");
  std::string db = msg.value("db", "");
  std::string sql = msg.value("sql", "");
  json values = msg.contains("values") ? msg["values"] : json::array();
  store_thread_.post([this, op, db, sql, values, answer] {
    std::string text;
    // The pool's jobs must not throw; whatever escapes the store becomes
    // this call's answer.
    try {
      auto* reg = sql_.get();
      if (op == "load") {
        auto r = reg->load(db);
        text = r ? answer_ok(*r) : answer_error(r.take_error());
      } else if (op == "select") {
        auto r = reg->select(db, sql, values);
        // Built around the ordered rows so column order survives.
        text = r ? "{\"ok\":true,\"value\":" + r->dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "}"
                 : answer_error(r.take_error());
      } else if (op == "execute") {
        auto r = reg->execute(db, sql, values);
        text = r ? answer_ok(json{{"rowsAffected", r->rows_affected}, {"lastInsertId", r->last_insert_id}})
                 : answer_error(r.take_error());
      } else if (op == "batch") {
        auto r = reg->execute_batch(db, values);
        if (r) {
          json list = json::array();
          for (const auto& e : *r)
            list.push_back({{"rowsAffected", e.rows_affected}, {"lastInsertId", e.last_insert_id}});
          text = answer_ok(list);
        } else {
          text = answer_error(r.take_error());
        }
      } else if (op == "close") {
        auto r = reg->close(db);
        text = r ? answer_ok(*r) : answer_error(r.take_error());
      } else {
        text = answer_error("unknown sql operation: " + op, ErrorKind::kInvalidArgument);
      }
    } catch (const std::exception& e) {
      text = answer_error(std::string("Internal error: ") + e.what());
    }
    answer(std::move(text));
  });
}

}  // namespace corvane::host
