/*
 * Validates e-mail addresses and SMTP host names, and turns a Message into the MIME text sent in
 * SMTP's DATA phase. check_address splits at the last '@'. It applies dot-atom or quoted-string
 * rules to the user part, and label or IP-literal rules to the domain; check_server_name reuses
 * the label rules. render converts the body to CRLF and picks a boundary absent from it. It then
 * writes the headers with a folded To list and an encoded Subject, followed by a text part and one
 * base64 part per attachment.
 */
#include "mail/message.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/base64.h"
#include "common/random.h"
#include "common/text.h"

namespace corvane::mail::detail {
namespace {

constexpr std::string_view kStandardSentence = "Please see the attached scanned document.";

// Allows ASCII letters, digits and the listed specials; the c < 0x80 test keeps locale-dependent
// isalnum from admitting bytes above ASCII.
bool is_atext(unsigned char c) {
  if (std::isalnum(c) != 0 && c < 0x80) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_ldh(unsigned char c) { return c < 0x80 && (std::isalnum(c) != 0 || c == '-'); }

// Shows an address inside an error text; control characters are escaped so
// that the text stays one line in alerts and the log.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

Result<void> check_dot_atom(std::string_view s) {
  // Leading and trailing dots are refused here, so the s[i + 1] look-ahead in the loop always has
  // a following character.
  if (s.empty() || s.front() == '.' || s.back() == '.') return err("invalid user part");
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      if (s[i + 1] == '.') return err("invalid user part (two dots in a row)");
    } else if (!is_atext(c)) {
      return err(std::string("invalid character '") + static_cast<char>(c) + "' in the user part");
    }
  }
  return {};
}

Result<void> check_quoted_local(std::string_view s) {
  // "..." with printable ASCII inside; backslash escapes one character.
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      // An escape needs a character after the backslash that is not the closing quote: for the
      // four characters quote, a, backslash, quote, i reaches 2 and 2 + 2 >= 4 refuses it.
      if (i + 2 >= s.size()) return err("invalid user part");
      ++i;
    } else if (c == '"') {
      return err("invalid user part");
    }
  }
  return {};
}

Result<void> check_host_labels(std::string_view host) {
  if (host.empty()) return err("missing domain");
  if (host.size() > 253) return err("domain longer than 253 characters");
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    // npos as the dot means the label runs to the end; "a..b" yields an empty label and "a." an
    // empty last one, and both are refused.
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return err("invalid domain (empty label)");
    if (label.size() > 63) return err("invalid domain (label longer than 63 characters)");
    if (label.front() == '-' || label.back() == '-') return err("invalid domain (label starts or ends with '-')");
    for (unsigned char c : label) {
      if (!is_ldh(c)) return err(std::string("invalid character '") + static_cast<char>(c) + "' in the domain");
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return {};
}

bool is_ipv4(std::string_view s) {
  in_addr a{};
  return inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

bool is_ipv6(std::string_view s) {
  in6_addr a{};
  return inet_pton(AF_INET6, std::string(s).c_str(), &a) == 1;
}

std::string random_hex(size_t bytes) {
  // If the secure source yields nothing, std::rand fills the same number of bytes; the hex result
  // is twice as long, so 16 bytes give 32 characters.
  std::string raw = secure_random_bytes(bytes).value_or(std::string());
  if (raw.empty()) {
    // Uniqueness, not secrecy, is what matters for boundaries and ids.
    raw.resize(bytes);
    for (auto& c : raw) c = static_cast<char>(std::rand());
  }
  assert(raw.size() == bytes);
  return hex_encode(raw);
}

std::string rfc5322_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // Uses UTC from gmtime_r, which is why the zone is written as +0000; tm_year counts from 1900.
  gmtime_r(&now, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Lone CR and lone LF become CRLF: text parts travel in canonical form.
std::string to_crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r') {
      out += "\r\n";
      // A CR followed by LF is consumed as one break, so "a\r\nb" keeps a single CRLF rather than
      // gaining two.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string base64_lines(std::string_view bytes) {
  std::string b64 = base64_encode(bytes);
  std::string out;
  // Reserves room for a CRLF per 76 characters; 100 input bytes give 136 characters, written as a
  // 76-character line and a 60-character line, each ending in CRLF.
  out.reserve(b64.size() + b64.size() / 38 + 2);
  for (size_t i = 0; i < b64.size(); i += 76) {
    out.append(b64, i, 76);
    out += "\r\n";
  }
  return out;
}

// Decides whether the text part can go as 7bit: it must have no NUL and no byte above 0x7F, and
// the character count, which restarts after each LF and includes the CR, must stay within 998.
bool fits_7bit(std::string_view crlf_text) {
  size_t line = 0;
  for (unsigned char c : crlf_text) {
    if (c >= 0x80 || c == 0) return false;
    if (c == '\n') {
      line = 0;
    } else if (++line > 998) {
      return false;
    }
  }
  return true;
}

// Matches ASCII space and TAB through CR, then two-byte U+0085 and U+00A0, then three-byte U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. Fewer than three bytes left after a
// non-matching lead byte means no space.
bool is_unicode_space(std::string_view s, size_t i, size_t* len) {
  auto u = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = u(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
    *len = 1;
    return true;
  }
  if (c == 0xC2 && i + 1 < s.size() && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) {
    *len = 2;
    return true;
  }
  if (i + 2 >= s.size()) return false;
  unsigned char b = u(i + 1), d = u(i + 2);
  bool space = (c == 0xE1 && b == 0x9A && d == 0x80) ||  // U+1680
               (c == 0xE2 && b == 0x80 && (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF)) ||
               (c == 0xE2 && b == 0x81 && d == 0x9F) ||  // U+205F
               (c == 0xE3 && b == 0x80 && d == 0x80);    // U+3000
  if (space) *len = 3;
  return space;
}

bool only_white_space(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    if (!is_unicode_space(s, i, &len)) return false;
    i += len;
  }
  return true;
}

// "a, b, c" with a fold before an address that would push a line past 76.
std::string address_list(const std::vector<std::string>& addresses, size_t first_line_used) {
  std::string out;
  // Lengths count from the start of the header line, which the caller passes (4 for "To: ").
  // Suppose 70 characters are used and the next address has 10: the comma makes 71, and 71 + 1 +
  // 10 > 76 folds the line, so the address starts the next line after CRLF and a space.
  size_t line = first_line_used;
  for (size_t i = 0; i < addresses.size(); ++i) {
    const std::string& a = addresses[i];
    if (i > 0) {
      out += ',';
      ++line;
      if (line + 1 + a.size() > 76) {
        out += "\r\n";
        line = 0;
      }
      out += ' ';
      ++line;
    }
    out += a;
    line += a.size();
  }
  return out;
}

}  // namespace

// Character checks come first, so the later splits see only printable ASCII. The last '@'
// separates the user part from the domain, so a quoted user part may itself contain '@'.
Result<void> check_address(std::string_view a) {
  auto bad = [&](const std::string& what) { return err(quoted(a) + " is not a valid e-mail address: " + what); };
  if (a.empty()) return err("an empty text is not a valid e-mail address");
  for (unsigned char c : a) {
    if (c < 0x20 || c == 0x7f) return bad("it contains a line break or another control character");
    if (c >= 0x80) return bad("characters outside ASCII are not supported in addresses");
  }
  size_t at = a.rfind('@');
  if (at == std::string_view::npos) return bad("the @ sign is missing");
  std::string_view local = a.substr(0, at), domain = a.substr(at + 1);
  if (local.empty()) return bad("the user part before the @ is missing");
  if (domain.empty()) return bad("the domain after the @ is missing");
  if (local.size() > 64) return bad("the user part is longer than 64 characters");
  if (a.size() > 254) return bad("the address is longer than 254 characters");
  if (local.size() >= 2 && local.front() == '"' && local.back() == '"') {
    if (auto r = check_quoted_local(local); !r) return bad(r.error());
  } else if (auto r = check_dot_atom(local); !r) {
    return bad(r.error());
  }
  if (domain.front() == '[') {
    if (domain.back() != ']') return bad("invalid domain literal");
    std::string_view lit = domain.substr(1, domain.size() - 2);
    bool ok = lit.substr(0, 5) == "IPv6:" ? is_ipv6(lit.substr(5)) : is_ipv4(lit);
    if (!ok) return bad("invalid domain literal");
    return {};
  }
  if (auto r = check_host_labels(domain); !r) return bad(r.error());
  return {};
}

Result<void> check_server_name(std::string_view host) {
  if (host.empty()) return err("Invalid SMTP server name: the name is empty");
  // IP addresses skip the label rules; anything else must be a host name made of letters, digits,
  // hyphens and dots.
  if (is_ipv4(host) || is_ipv6(host)) return {};
  if (auto r = check_host_labels(host); !r) return err("Invalid SMTP server name " + quoted(host) + ": " + r.error());
  return {};
}

std::string encode_subject(std::string_view subject) {
  // Anything over 900 characters, anything containing "=?" (the opening of an encoded word), and
  // anything with a control or non-ASCII byte is encoded instead.
  bool plain = subject.size() <= 900 && subject.find("=?") == std::string_view::npos;
  for (unsigned char c : subject) {
    if (c < 0x20 || c >= 0x7f) plain = false;
  }
  if (plain) return std::string(subject);
  // Encoded words of at most 75 characters: 45 bytes give 60 base64 characters
  // inside "=?utf-8?B?" and "?=". A word never splits a UTF-8 sequence.
  std::string out;
  size_t i = 0;
  while (i < subject.size()) {
    size_t end = std::min(subject.size(), i + 45);
    while (end < subject.size() && end > i + 1 && (static_cast<unsigned char>(subject[end]) & 0xC0) == 0x80) --end;
    // Words after the first go on folded lines, CRLF and a space, keeping each header line short.
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?B?" + base64_encode(subject.substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

std::string body_text(const std::string& notes) {
  // White space here includes the Unicode spaces above, so notes made only of no-break spaces
  // still give the bare sentence.
  if (only_white_space(notes)) return std::string(kStandardSentence);
  return notes + "\n\n" + std::string(kStandardSentence);
}

std::string render(const Message& m) {
  std::string text = to_crlf(m.body_text);
  std::string boundary;
  // Attachments and base64 text contain only base64 characters, which exclude '_', so only the raw
  // text can hold the boundary; a new one is drawn until it is absent.
  do {
    boundary = "=_corvane_" + random_hex(16);
  } while (text.find(boundary) != std::string::npos);
  // Relies on from_address having passed check_address; without an '@', rfind gives npos, npos + 1
  // is 0, and the whole address would be used.
  std::string domain = m.from_address.substr(m.from_address.rfind('@') + 1);

  std::string out;
  out += "From: Corvane Systems <" + m.from_address + ">\r\n";
  out += "To: " + address_list(m.to, 4) + "\r\n";
  out += "Subject: " + encode_subject(m.subject) + "\r\n";
  out += "Date: " + rfc5322_date() + "\r\n";
  out += "Message-ID: <" + random_hex(16) + "@" + domain + ">\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n";
  out += "\r\n";

  out += "--" + boundary + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  if (fits_7bit(text)) {
    out += "Content-Transfer-Encoding: 7bit\r\n\r\n";
    out += text;
    // The 7bit text may lack a final line break, so one CRLF ends it before the next boundary.
    out += "\r\n";
  } else {
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    out += base64_lines(text);
  }
  for (const Attachment& a : m.attachments) {
    out += "--" + boundary + "\r\n";
    out += "Content-Type: " + a.content_type + "; name=\"" + a.name + "\"\r\n";
    out += "Content-Disposition: attachment; filename=\"" + a.name + "\"\r\n";
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    out += base64_lines(a.bytes);
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace corvane::mail::detail
