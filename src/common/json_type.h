// How an argument-type error names the value it got: "string \"x\"",
// "integer `3`", "sequence", ... The command table and the draft-bill payload
// reader word their refusals alike, so both use this.
//
// Owns nothing; pure, callable from any thread, never fails or throws.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace corvane {

inline std::string describe_json_value(const nlohmann::json& v) {
  using nlohmann::json;
  switch (v.type()) {
    // Replacing invalid UTF-8 keeps an error message from throwing on the bytes it quotes.
    case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case json::value_t::null: return "null";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace corvane
