// The outgoing message builder: sender, subject, body notes, attachment
// bytes and recipients from one input (fields split at NUL bytes). Addresses
// the checks accept are built into a message whose header section keeps its
// shape (no line break or header of the input's making), whose subject,
// recipients, body and attachment read back to what went in, and whose line
// ends are all CRLF.
#include <string>
#include <vector>

#include "common/base64.h"
#include "fuzz_check.h"
#include "mail/message.h"

using namespace corvane::mail::detail;

namespace {

// Rewrites every line end to CRLF. A CR that is followed by LF is skipped, so the LF alone emits
// one CRLF, and a lone CR or lone LF each become CRLF. For example, "a\rb\r\nc\n" becomes
// "a\r\nb\r\nc\r\n", the form the rendered text part is compared against.
std::string crlf(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    if (s[i] == '\r' || s[i] == '\n') {
      out += "\r\n";
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits at each CRLF. The piece after the last CRLF is always pushed, so "a\r\nb\r\n" gives {"a",
// "b", ""} and an empty input gives one empty string.
std::vector<std::string> lines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto end = s.find("\r\n", start);
    if (end == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, end - start));
    start = end + 2;
  }
}

// Any text that fails to decode stops the run instead of returning partial bytes.
std::string b64(std::string_view text) {
  auto r = corvane::base64_decode(text);
  FUZZ_CHECK(r, "bad base64: %s", std::string(text).c_str());
  return std::string(r->begin(), r->end());
}

// Reads the Subject value back: plain, or encoded words separated by folds.
std::string decode_subject(const std::string& value) {
  // A value that does not start with the encoded-word prefix is read as plain text and compared as
  // it stands.
  if (value.rfind("=?utf-8?B?", 0) != 0) return value;
  std::string out;
  for (const std::string& word : lines(value)) {
    std::string_view w = word;
    // Once text has been decoded, each further line must begin with the single space of a fold,
    // which is dropped before the word is checked.
    if (!out.empty() || w.front() == ' ') {
      FUZZ_CHECK(!w.empty() && w.front() == ' ', "fold without white space");
      w.remove_prefix(1);
    }
    // A word is the 10-character prefix, the base64 payload and a 2-character "?=". For example,
    // "=?utf-8?B?YQ==?=" has 16 characters, its payload is substr(10, 4) = "YQ==", and it decodes
    // to "a".
    FUZZ_CHECK(w.rfind("=?utf-8?B?", 0) == 0 && w.size() >= 12 && w.substr(w.size() - 2) == "?=", "word %s",
               word.c_str());
    // This is the length limit for one encoded word, and it is counted without the fold space.
    FUZZ_CHECK(w.size() <= 75, "encoded word of %zu characters", w.size());
    out += b64(w.substr(10, w.size() - 12));
  }
  return out;
}

// "a, b" with folds, split back outside quoted local parts.
std::vector<std::string> split_addresses(std::string value) {
  // Joining drops only each fold's CRLF, so the space that begins a continuation line stays and
  // can serve as the space after a comma.
  std::string unfolded;
  for (const std::string& l : lines(value)) unfolded += l;
  // Starts with one empty address so text before the first comma has a slot; an empty value gives
  // {""}.
  std::vector<std::string> out(1);
  bool quoted = false;
  for (std::size_t i = 0; i < unfolded.size(); ++i) {
    const char c = unfolded[i];
    // Inside quotes, a backslash and the next character are copied as a pair, so an escaped quote
    // does not end the quoted part.
    if (c == '\\' && quoted && i + 1 < unfolded.size()) {
      out.back() += c;
      out.back() += unfolded[++i];
    } else if (c == '"') {
      quoted = !quoted;
      out.back() += c;
    } else if (c == ',' && !quoted) {
      // A comma outside quotes must be followed by a space, which is skipped, so "a@x, b@y" gives
      // {"a@x", "b@y"}.
      FUZZ_CHECK(i + 1 < unfolded.size() && unfolded[i + 1] == ' ', "no space after a comma");
      ++i;
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

std::string decode_body(const std::vector<std::string>& part, std::string_view encoding) {
  std::string out;
  if (encoding == "7bit") {
    // 7bit lines are rejoined with CRLF between them and none after the last, because that final
    // line end belongs to the boundary.
    for (std::size_t i = 0; i < part.size(); ++i) out += (i ? "\r\n" : "") + part[i];
    return out;
  }
  // Any encoding other than 7bit, including a missing one, is read as base64 lines joined without
  // separators.
  std::string text;
  for (const auto& l : part) {
    FUZZ_CHECK(l.size() <= 76, "base64 line of %zu", l.size());
    text += l;
  }
  return b64(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The six fields are sender, subject, body notes, attachment bytes and two recipients.
  auto f = fuzz::fields(data, size, 6);
  Message m;
  m.from_address = f[0];
  m.subject = f[1];
  m.body_text = body_text(f[2]);
  m.attachments.push_back({"scanned_document.pdf", "application/pdf", f[3]});
  // Empty recipient fields are left out, so m.to holds zero to two addresses.
  for (const std::string& field : {f[4], f[5]}) {
    if (!field.empty()) m.to.push_back(field);
  }
  // A server name that passes is a host name or an address literal.
  if (check_server_name(f[0])) {
    FUZZ_CHECK(f[0].find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:") ==
                   std::string::npos,
               "server name %s", f[0].c_str());
  }
  bool all_ok = true;
  // Empty recipient fields are checked too, so a run with an empty recipient builds a message only
  // if check_address accepts the empty string.
  for (const std::string& a : std::vector<std::string>{m.from_address, f[4], f[5]}) {
    auto r = check_address(a);
    if (!r) {
      all_ok = false;
      FUZZ_CHECK(r.error().find_first_of("\r\n") == std::string::npos, "error text spans lines");
      continue;
    }
    // An accepted address must be printable ASCII, contain '@' and be at most 254 bytes.
    for (unsigned char c : a) FUZZ_CHECK(c >= 0x20 && c < 0x7f, "address with byte %02x passed", c);
    FUZZ_CHECK(a.find('@') != std::string::npos && a.size() <= 254, "address %s", a.c_str());
  }
  // The message is rendered only when every checked address passed and at least one recipient
  // remains.
  if (!all_ok || m.to.empty()) return 0;

  const std::string msg = render(m);
  for (std::size_t i = 0; i < msg.size(); ++i) {
    if (msg[i] == '\r') FUZZ_CHECK(i + 1 < msg.size() && msg[i + 1] == '\n', "bare CR at %zu", i);
    if (msg[i] == '\n') FUZZ_CHECK(i > 0 && msg[i - 1] == '\r', "bare LF at %zu", i);
  }
  // The header section ends at the first blank line, and the body starts 4 bytes after it.
  const auto head_end = msg.find("\r\n\r\n");
  FUZZ_CHECK(head_end != std::string::npos, "no header section");
  // Header fields: the fixed set, in order, each possibly folded.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const std::string& l : lines(msg.substr(0, head_end))) {
    FUZZ_CHECK(l.size() <= 998, "header line of %zu", l.size());
    // A line that starts with a space or tab continues the previous field. Its CRLF is kept so
    // that decode_subject and split_addresses can check the folds.
    if (!l.empty() && (l[0] == ' ' || l[0] == '\t')) {
      FUZZ_CHECK(!headers.empty(), "fold before any header");
      headers.back().second += "\r\n" + l;
      continue;
    }
    // The name ends at the first ": ", so a header line injected through a value shows up as an
    // extra field.
    auto colon = l.find(": ");
    FUZZ_CHECK(colon != std::string::npos, "header line without a name: %s", l.c_str());
    headers.emplace_back(l.substr(0, colon), l.substr(colon + 2));
  }
  const std::vector<std::string> names = {"From",       "To",           "Subject",     "Date",
                                          "Message-ID", "MIME-Version", "Content-Type"};
  // Exactly these seven fields must appear, in this order; any field produced from input would
  // change the count or the order.
  FUZZ_CHECK(headers.size() == names.size(), "%zu header fields", headers.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    FUZZ_CHECK(headers[i].first == names[i], "header %zu is %s", i, headers[i].first.c_str());
  FUZZ_CHECK(headers[0].second == "Corvane Systems <" + m.from_address + ">", "From: %s", headers[0].second.c_str());
  FUZZ_CHECK(split_addresses(headers[1].second) == m.to, "To: %s", headers[1].second.c_str());
  FUZZ_CHECK(decode_subject(headers[2].second) == m.subject, "Subject: %s", headers[2].second.c_str());

  // The parts between the boundary lines.
  const std::string& ct = headers[6].second;
  const std::string bmark = "multipart/mixed; boundary=\"";
  FUZZ_CHECK(ct.rfind(bmark, 0) == 0 && ct.back() == '"', "%s", ct.c_str());
  // The boundary is the text between the opening quote and the final quote.
  const std::string boundary = ct.substr(bmark.size(), ct.size() - bmark.size() - 1);
  std::vector<std::vector<std::string>> parts;
  bool closed = false;
  const auto body_lines = lines(msg.substr(head_end + 4));
  for (std::size_t i = 0; i < body_lines.size(); ++i) {
    const std::string& l = body_lines[i];
    if (l == "--" + boundary) {
      parts.emplace_back();
    } else if (l == "--" + boundary + "--") {
      FUZZ_CHECK(!closed, "closed twice");
      closed = true;
      // The closing line may be followed only by the empty piece that lines() yields after a final
      // CRLF.
      FUZZ_CHECK(i + 2 == body_lines.size() && body_lines.back().empty(), "text after the closing boundary");
      break;
    } else {
      // Any line before the first boundary, or after the closing one, fails the run.
      FUZZ_CHECK(!parts.empty() && !closed, "text outside the parts: %s", l.c_str());
      parts.back().push_back(l);
    }
  }
  // Exactly two parts are expected, the text part first and the attachment second.
  FUZZ_CHECK(closed && parts.size() == 2, "%zu parts", parts.size());
  std::vector<std::string> decoded;
  for (auto& p : parts) {
    std::size_t blank = 0;
    while (blank < p.size() && !p[blank].empty()) ++blank;
    FUZZ_CHECK(blank < p.size(), "part without a header end");
    std::string encoding;
    for (std::size_t i = 0; i < blank; ++i)
      if (p[i].rfind("Content-Transfer-Encoding: ", 0) == 0) encoding = p[i].substr(27);
    std::vector<std::string> content(p.begin() + static_cast<long>(blank) + 1, p.end());
    // The line end before a boundary line belongs to the boundary.
    if (encoding == "7bit") {
      for (const auto& l : content) {
        // 7bit lines must stay within 998 bytes and contain no NUL and no byte at 0x80 or above.
        FUZZ_CHECK(l.size() <= 998, "7bit line of %zu", l.size());
        for (unsigned char c : l) FUZZ_CHECK(c != 0 && c < 0x80, "8-bit byte in a 7bit part");
      }
    }
    decoded.push_back(decode_body(content, encoding));
  }
  // The text part must equal the body with its line ends turned into CRLF.
  FUZZ_CHECK(decoded[0] == crlf(m.body_text), "body text changed");
  FUZZ_CHECK(decoded[1] == f[3], "attachment changed");
  return 0;
}
