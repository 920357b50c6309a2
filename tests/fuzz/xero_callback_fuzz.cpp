// The OAuth callback's query parser: one request target per input, compared
// with a second reading of the same rules written the plain way (split the
// query into parts first, then look at each part, then decode its %XX
// escapes).
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "xero_auth/xero.h"

using corvane::xero::CallbackQuery;
using corvane::xero::parse_callback_query;

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decoded(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' is decoded only when two hex digits follow. '+', a malformed '%' and every other
    // character are copied unchanged, so "a%2Fb%zz" gives "a/b%zz".
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

CallbackQuery reference(const std::string& target) {
  CallbackQuery q;
  // The path is the text before the first '?'. Only the text between the first and second '?' is
  // read as the query.
  auto pieces = split(target, '?');
  q.path = pieces[0];
  if (pieces.size() < 2) return q;
  for (const std::string& part : split(pieces[1], '&')) {
    // The name is the text before the first '=', and the value is the text between the first and
    // second '='. A part with no '=' sets the value to none, and a later part with the same name
    // overrides an earlier one.
    auto eq = split(part, '=');
    std::optional<std::string> value;
    if (eq.size() >= 2) value = decoded(eq[1]);
    if (eq[0] == "code") q.code = value;
    if (eq[0] == "state") q.state = value;
  }
  return q;
}

std::string show(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "(none)"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string target(reinterpret_cast<const char*>(data), size);
  // The real parser and the reference must agree on all three fields for every input.
  const CallbackQuery got = parse_callback_query(target);
  const CallbackQuery want = reference(target);
  FUZZ_CHECK(got.code == want.code, "code %s, expected %s", show(got.code).c_str(), show(want.code).c_str());
  FUZZ_CHECK(got.state == want.state, "state %s, expected %s", show(got.state).c_str(), show(want.state).c_str());
  FUZZ_CHECK(got.path == want.path, "path %s, expected %s", got.path.c_str(), want.path.c_str());
  return 0;
}
