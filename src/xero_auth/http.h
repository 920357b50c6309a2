// Internal to the Xero module: the HTTP client (libcurl) and the small text
// helpers the requests need.
//
// A request has no time limit and follows no redirect. TLS is always
// verified against the system roots plus, when given, the extra CA bundle of
// the installation. Functions are safe to call from several threads at once.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace corvane::xero::detail {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // GET or POST
  std::string url;
  Fields headers;  // sent in this order; an empty value is sent as an empty header
  std::string body;
};

struct HttpResponse {
  long status = 0;
  std::string body;          // raw bytes
  std::string content_type;  // as received, may be empty

  bool success() const { return status >= 200 && status <= 299; }
  // The body as text, decoded with the charset of the Content-Type (UTF-8
  // when none is named); bytes that do not decode become U+FFFD.
  std::string text() const;
};

// The error is the client's own description of what failed (connection,
// TLS, an unreadable CA file).
Result<HttpResponse> send(const HttpRequest& request, const std::string& ca_file);

// application/x-www-form-urlencoded, fields in the given order.
std::string form_encode(const Fields& fields);
// Every byte outside A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex).
std::string percent_encode(std::string_view text);
// One path segment: like percent_encode, keeping the sub-delimiters and ":" "@"
// that a path may carry as they are.
std::string encode_path_segment(std::string_view text);

// The text of a body that did not decode as the expected JSON. It never
// quotes the body, which may hold a token.
std::string decoding_error(const std::string& reason);
// The JSON reader's description of a parse failure, without the text it read.
std::string json_reader_error(const std::exception& e);
// Parses a body as JSON; the error is decoding_error(...).
Result<nlohmann::json> parse_json_body(const HttpResponse& response);

}  // namespace corvane::xero::detail
