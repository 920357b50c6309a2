#include "host/bridge.h"

#include <exception>

namespace corvane::host {
using nlohmann::json;
using nlohmann::ordered_json;

namespace {
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
}  // namespace

std::string answer_ok(const json& value) { return dump(json{{"ok", true}, {"value", value}}); }
std::string answer_error(const std::string& message) { return dump(json{{"ok", false}, {"error", message}}); }

std::string event_script(const std::string& event, const json& payload) {
  // Both parts are JSON texts, which are valid script expressions; nothing
  // of the event's content is ever parsed as code.
  return "window.__SHELL_EMIT__ && window.__SHELL_EMIT__(" + dump(json(event)) + ", " + dump(payload) + ");";
}

Bridge::Bridge(CommandTable& commands, std::unique_ptr<store::SqlRegistry> sql, std::string version, json page_config)
    : commands_(commands), version_(std::move(version)), page_config_(std::move(page_config)), sql_(std::move(sql)) {}

Bridge::~Bridge() = default;

void Bridge::handle(const std::string& message_text, AnswerFn answer) {
  json msg = json::parse(message_text, nullptr, false);
  if (!msg.is_object()) {
    answer(answer_error("malformed bridge message"));
    return;
  }
  try {
    route(msg, answer);
  } catch (const std::exception& e) {
    // A member of the wrong type; the page must still get its answer.
    answer(answer_error(std::string("malformed bridge message: ") + e.what()));
  }
}

void Bridge::route(const json& msg, const AnswerFn& answer) {
  std::string kind = msg.value("kind", "");
  if (kind == "invoke") {
    std::string name = msg.value("name", "");
    json args = msg.contains("args") ? msg["args"] : json::object();
    bool found = commands_.dispatch(name, args,
                                    [answer](Result<json> r) { answer(r ? answer_ok(*r) : answer_error(r.error())); });
    if (!found) answer(answer_error(CommandTable::not_found_error(name)));
  } else if (kind == "version") {
    answer(answer_ok(version_));
  } else if (kind == "config") {
    answer(answer_ok(page_config_));
  } else if (kind == "sql") {
    sql(msg, answer);
  } else {
    answer(answer_error("unknown bridge message: " + kind));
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
        text = r ? answer_ok(*r) : answer_error(r.error());
      } else if (op == "select") {
        auto r = reg->select(db, sql, values);
        // Built around the ordered rows so column order survives.
        text = r ? "{\"ok\":true,\"value\":" + r->dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "}"
                 : answer_error(r.error());
      } else if (op == "execute") {
        auto r = reg->execute(db, sql, values);
        text = r ? answer_ok(json{{"rowsAffected", r->rows_affected}, {"lastInsertId", r->last_insert_id}})
                 : answer_error(r.error());
      } else if (op == "close") {
        auto r = reg->close(db);
        text = r ? answer_ok(*r) : answer_error(r.error());
      } else {
        text = answer_error("unknown sql operation: " + op);
      }
    } catch (const std::exception& e) {
      text = answer_error(std::string("Internal error: ") + e.what());
    }
    answer(std::move(text));
  });
}

}  // namespace corvane::host
