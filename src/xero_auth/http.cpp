/*
 * Sends the Xero client's HTTP requests through libcurl and turns replies into UTF-8 text or JSON.
 * send builds a fresh handle per call, loading the CA file each time one is given, sets headers
 * and a POST body or GET, and gathers status, Content-Type and the raw body into an HttpResponse.
 * HttpResponse::text converts the body from its declared charset with GLib, then replaces any
 * invalid UTF-8, so its result is always valid UTF-8. The encoders escape query or form values and
 * single path segments, and parse_json_body reports parse faults with a shortened library message.
 */
#include "xero_auth/http.h"

#include <glib.h>

#include <cctype>
#include <cerrno>
#include <memory>

#include "common/curl_client.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/trusted_certs.h"

namespace corvane::xero::detail {
namespace {

// Invalid UTF-8 sequences become U+FFFD, one per maximal invalid prefix.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    // Lead byte sets the length: 0xxxxxxx is 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; any other
    // lead, including a stray continuation byte, gets 0 and is invalid.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = len != 0 && i + len <= n;
    if (ok && len > 1) {
      // 0x7f >> len keeps the lead byte's payload bits: 0x1f for length 2, 0x0f for 3, 0x07 for 4.
      unsigned cp = c & (0x7f >> len);
      for (size_t k = 1; k < len && ok; ++k) {
        if ((p[i + k] & 0xc0) != 0x80) ok = false;
        cp = (cp << 6) | (p[i + k] & 0x3f);
      }
      if (ok) {
        // The smallest code point each length may encode; anything smaller is an overlong form,
        // e.g. C0 80 decodes to 0 and is rejected.
        static const unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        ok = cp >= kMin[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
      }
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skipping the continuation bytes after a bad lead gives one replacement per broken
      // sequence: E2 82 41 becomes U+FFFD followed by 'A'.
      ++i;
      while (i < n && (p[i] & 0xc0) == 0x80) ++i;
    }
  }
  return out;
}

// Searches a lowercased copy but slices the original, so the value keeps its case: `text/html;
// Charset="ISO-8859-1"; x=y` gives ISO-8859-1.
std::string charset_of(const std::string& content_type) {
  std::string ct = to_lower(content_type);
  auto at = ct.find("charset=");
  if (at == std::string::npos) return {};
  std::string v = content_type.substr(at + 8);
  auto end = v.find(';');
  if (end != std::string::npos) v = v.substr(0, end);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

std::string HttpResponse::text() const {
  std::string charset = charset_of(content_type);
  std::string cs = to_lower(charset);
  // No charset or a UTF-8 label skips conversion; the body still goes through utf8_lossy.
  if (!charset.empty() && cs != "utf-8" && cs != "utf8") {
    gsize written = 0;
    GError* error = nullptr;
    gchar* converted =
        g_convert(body.data(), static_cast<gssize>(body.size()), "UTF-8", charset.c_str(), nullptr, &written, &error);
    if (converted != nullptr) {
      std::string out(converted, written);
      g_free(converted);
      return utf8_lossy(out);
    }
    g_clear_error(&error);  // an unknown or mislabelled charset: read it as UTF-8
  }
  return utf8_lossy(body);
}

Result<HttpResponse> send(const HttpRequest& request, const std::string& ca_file) {
  // Stays null when no CA file is given, and certs.get() then passes null to open_handle.
  std::shared_ptr<const TrustedCerts> certs;
  if (!ca_file.empty()) {
    auto loaded = load_trusted_certs(ca_file);
    if (!loaded) return loaded.take_error();
    certs = std::move(*loaded);
  }
  char errbuf[CURL_ERROR_SIZE];
  curl::Easy handle = curl::open_handle({request.url, "http,https", certs.get(), errbuf});
  if (!handle) return err(ErrorKind::kIo, "Could not start the HTTP client");
  CURL* c = handle.get();

  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way of sending a header whose value is empty.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  list = curl_slist_append(list, "Expect:");  // the body goes at once, without waiting for 100-continue
  curl::Slist headers(list);

  HttpResponse response;
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curl::append_to_string);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  // Any method other than "POST" is sent as a GET, and the body is then ignored.
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl does not copy POSTFIELDS, so request.body must live until curl_easy_perform returns,
    // which holds because the caller owns request for the whole call.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    // An explicit size lets bodies containing NUL bytes, such as image files, go out whole.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  CURLcode rc = curl_easy_perform(c);
  // Only transport failures are errors here; a 4xx or 5xx reply returns normally and callers check
  // success().
  if (rc != CURLE_OK) {
    std::string d = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.pop_back();
    return err(ErrorKind::kExternal, d);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  char* ct = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct != nullptr) response.content_type = ct;
  return response;
}

// RFC 3986 unreserved characters pass through; everything else, including space and each byte of a
// multibyte character, becomes upper-case %XX, e.g. "a b" gives "a%20b".
std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      append_hex(out, c, HexCase::kUpper);
    }
  }
  return out;
}

std::string encode_path_segment(std::string_view text) {
  // Characters allowed inside a path segment are kept, while '/', '?', '#' and '%' are escaped, so
  // the text cannot add segments or start a query.
  static const std::string_view kKeep = "-._~!$&'()*+,;=:@";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      append_hex(out, c, HexCase::kUpper);
    }
  }
  // "." and ".." would be taken as steps through the path rather than a name.
  if (out == "." || out == "..") {
    std::string dots;
    // Each dot becomes %2E, so ".." goes out as %2E%2E.
    for (std::size_t i = 0; i < out.size(); ++i) dots += "%2E";
    return dots;
  }
  return out;
}

// Space becomes '+', '~' is escaped unlike in percent_encode, and pairs are joined with '&' in the
// order of fields.
std::string form_encode(const Fields& fields) {
  auto enc = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        append_hex(out, c, HexCase::kUpper);
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += enc(k) + "=" + enc(v);
  }
  return out;
}

std::string decoding_error(const std::string& reason) { return "error decoding response body: " + reason; }

Result<nlohmann::json> parse_json_body(const HttpResponse& response) {
  try {
    return nlohmann::json::parse(response.body);
  } catch (const nlohmann::json::exception& e) {
    // Any parse fault, including an empty body, becomes a kExternal error carrying the trimmed
    // library message.
    return err(ErrorKind::kExternal, decoding_error(json_reader_error(e)));
  }
}

std::string json_reader_error(const std::exception& e) {
  // The library's text quotes what it read last, which may be part of a
  // token; only the position and the kind of fault are kept.
  std::string what = e.what();
  // Drops the leading "[json.exception...] " tag, keeping the position and the kind of fault that
  // follow it.
  if (auto b = what.find("] "); what.rfind("[json.exception", 0) == 0 && b != std::string::npos) {
    what = what.substr(b + 2);
  }
  if (auto last = what.find("; last read"); last != std::string::npos) what = what.substr(0, last);
  return what;
}

}  // namespace corvane::xero::detail
