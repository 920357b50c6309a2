/*
 * Decision rules and text formats of the scan worker, each a function of its arguments only. A
 * small UTF-8 decoder is shared by the alphanumeric count and the lossy conversion, so both skip
 * invalid bytes in the same steps. The worker's answer is written as a prefixed line on standard
 * output and read back by looking for that prefix line by line.
 */
#include "scanner/rules.h"

#include <locale.h>
#include <wctype.h>

#include <charconv>
#include <cstdio>

namespace corvane::scanner {

// Both conditions must hold: 3 characters with std-dev 20 is content, and 10 characters with
// std-dev 5 is also content.
bool is_blank_page(std::size_t alnum, double std_dev) { return alnum <= 4 && std_dev < 15.0; }

bool angle_says_upside_down(double angle) {
  return (angle > 135.0 && angle < 225.0) || (angle > -225.0 && angle < -135.0);
}

bool rotation_says_upside_down(std::size_t u, std::size_t r) {
  // A clear gain on the turned copy is needed: u=100, r=121 is upside down (121 > 120 and > 105),
  // but u=100, r=110 is not. Few letters upright relax this: u=5, r=16 is upside down.
  return (r > u + 20 && static_cast<double>(r) > static_cast<double>(u) * 1.05) || (u < 30 && r > u + 10);
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid
// (then `cp` is undefined). Follows the Unicode "maximal subpart" rule so a
// lossy decode replaces the same bytes other decoders do.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp, std::size_t& invalid_len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  invalid_len = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // Lead bytes 0x80–0xC1 and 0xF5–0xFF start no sequence and are invalid on their own, with
  // invalid_len 1.
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    // Narrower second-byte ranges reject overlong forms (E0, F0), UTF-16 surrogates (ED) and code
    // points above U+10FFFF (F4).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char t = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) return 0;
    cp = (cp << 6) | (t & 0x3F);
    // invalid_len grows with each accepted continuation byte. E2 82 followed by 'A' fails at 'A'
    // with invalid_len 2, so both bytes become one U+FFFD and 'A' is decoded next.
    invalid_len = k + 1;
  }
  return need + 1;
}

locale_t utf8_locale() {
  // Created once on first use. If "C.UTF-8" cannot be made it stays null, and count_alnum then
  // counts ASCII only.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::size_t count_alnum(std::string_view s) {
  std::size_t count = 0;
  locale_t loc = utf8_locale();
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t bad = 1;
    std::size_t len = decode_utf8(s, i, cp, bad);
    if (len == 0) {
      i += bad;
      continue;
    }
    i += len;
    if (cp < 0x80) {
      if ((cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z')) ++count;
    } else if (loc != static_cast<locale_t>(nullptr) && iswalnum_l(static_cast<wint_t>(cp), loc)) {
      ++count;
    }
  }
  return count;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t bad = 1;
    std::size_t len = decode_utf8(s, i, cp, bad);
    if (len == 0) {
      // U+FFFD encoded as UTF-8.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

PixelSize reduced_size(std::uint32_t width, std::uint32_t height) {
  // Width 1500 or less is kept. For 2480×3508, the height becomes 3508·1500/2480 = 2121.77,
  // truncated to 2121.
  if (width < 1501) return {width, height};
  float h = static_cast<float>(height) * 1500.0f / static_cast<float>(width);
  return {1500, static_cast<std::uint32_t>(h)};
}

// 1500 px is 5 inches, which is 127 mm.
double pixels_to_mm(std::uint32_t pixels) { return static_cast<double>(pixels) / 300.0 * 25.4; }

namespace {
std::string lower_extension(const std::string& name) {
  // Only the text after the last dot counts, so "a.tar.PNG" gives "png". A name without a dot
  // gives "", which matches no extension.
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = name.substr(dot + 1);
  for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ext;
}
}  // namespace

bool is_page_image_name(const std::string& name) {
  auto ext = lower_extension(name);
  return ext == "jpg" || ext == "jpeg" || ext == "bmp" || ext == "png";
}

bool is_cleanup_name(const std::string& name) {
  auto ext = lower_extension(name);
  return is_page_image_name(name) || ext == "pdf" || ext == "tmp";
}

std::string quoted_path(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string two_decimals(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return buf;
}

std::string shortest_number(double value) {
  char buf[64];
  // Fixed notation with no precision asked gives the shortest round-tripping digits, never an
  // exponent: 180.0 gives "180", 0.1 gives "0.1".
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

int write_worker_answer(const Result<std::string>& answer, std::FILE* out, std::FILE* err) {
  if (answer) {
    std::fprintf(out, "SCAN_SUCCESS:%s\n", answer->c_str());
  } else {
    std::fprintf(err, "%s\n", answer.error().c_str());
  }
  std::fflush(out);
  std::fflush(err);
  return answer ? 0 : 1;
}

Result<std::string> read_worker_answer(int exit_status, std::string_view out_bytes, std::string_view err_bytes) {
  std::string err_text = utf8_lossy(err_bytes);
  // The exit status decides first: any nonzero status gives standard error as the error, even when
  // it is empty.
  if (exit_status != 0) return err(err_text);
  std::string out = utf8_lossy(out_bytes);
  static constexpr std::string_view kPrefix = "SCAN_SUCCESS:";
  std::size_t start = 0;
  // "<=" lets a text ending in '\n' also look at the empty line after it.
  while (start <= out.size()) {
    std::size_t end = out.find('\n', start);
    bool last = end == std::string::npos;
    std::string_view line(out.data() + start, (last ? out.size() : end) - start);
    // A carriage return is stripped only before a newline, not on the unterminated last line.
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, kPrefix.size()) == kPrefix) {
      while (line.substr(0, kPrefix.size()) == kPrefix) line.remove_prefix(kPrefix.size());
      while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
      while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
      // "SCAN_SUCCESS:SCAN_SUCCESS: x \r\n" yields "x".
      return std::string(line);
    }
    if (last) break;
    start = end + 1;
  }
  return err("Scan completed but output was invalid: " + err_text);
}

}  // namespace corvane::scanner
