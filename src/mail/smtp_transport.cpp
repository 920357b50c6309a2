/*
 * Runs one SMTP exchange per call through libcurl. prepare turns the settings into a URL, a TLS
 * mode, credentials and optional extra CAs. send and probe each build a fresh handle through
 * make_handle, run it to completion and destroy it. While a handle runs, on_debug reads curl's
 * protocol trace into an Exchange, so the code afterwards can tell whether AUTH, NOOP and QUIT
 * were sent and what the server last replied. on_read streams the message only after AUTH was
 * seen.
 */
#include "mail/smtp_transport.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/curl_client.h"
#include "common/paths.h"
#include "mail/message.h"

namespace corvane::mail::detail {

namespace {

constexpr const char* kNoMechanism = "The server offers no supported authentication mechanism (PLAIN or LOGIN)";

// What the exchange showed on the wire, read through curl's debug hook. Only
// command names and server replies are kept: the AUTH continuation lines carry
// the credentials and are never stored.
struct Exchange {
  const std::string* data = nullptr;
  size_t offset = 0;
  bool auth_sent = false;
  bool noop_sent = false;
  bool quit_sent = false;
  bool aborted_without_auth = false;
  // Holds server text not yet ending in LF, because reply lines can arrive split across debug
  // callbacks.
  std::string partial;
  std::string last_reply;  // final line of the latest reply before QUIT
  // Holds the first final reply after NOOP went out; its first digit decides between accepted and
  // refused.
  std::string noop_reply;
};

// data is not NUL-terminated, hence the explicit size; prefix must be upper case, since only data
// is upper-cased.
bool starts_with_ci(const char* data, size_t size, std::string_view prefix) {
  if (size < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(data[i])) != prefix[i]) return false;
  }
  return true;
}

void take_reply_line(Exchange& x, std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Continuation lines ("250-...") are not the reply's verdict.
  if (line.size() < 3 || (line.size() > 3 && line[3] != ' ')) return;
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  // Replies to QUIT are ignored, so describe reports what went wrong before it.
  if (x.quit_sent) return;
  x.last_reply = line;
  if (x.noop_sent && x.noop_reply.empty()) x.noop_reply = line;
}

int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
  auto& x = *static_cast<Exchange*>(userp);
  if (type == CURLINFO_HEADER_OUT) {
    if (starts_with_ci(data, size, "AUTH ")) x.auth_sent = true;
    if (starts_with_ci(data, size, "NOOP")) x.noop_sent = true;
    if (starts_with_ci(data, size, "QUIT")) x.quit_sent = true;
  } else if (type == CURLINFO_HEADER_IN) {
    x.partial.append(data, size);
    size_t nl;
    while ((nl = x.partial.find('\n')) != std::string::npos) {
      take_reply_line(x, x.partial.substr(0, nl));
      x.partial.erase(0, nl + 1);
    }
  }
  return 0;
}

size_t on_read(char* buffer, size_t size, size_t count, void* userp) {
  auto& x = *static_cast<Exchange*>(userp);
  // curl carries on without AUTH when the server advertises none; the message
  // must not go out unauthenticated, so it is cut off before its first byte
  // (the server discards a DATA phase that never ends).
  if (x.offset == 0 && !x.auth_sent) {
    x.aborted_without_auth = true;
    return CURL_READFUNC_ABORT;
  }
  // Only send() uploads, and it names the message before perform.
  assert(x.data != nullptr && x.offset <= x.data->size());
  // Copies at most what curl's buffer holds; once offset reaches the end, n is 0, which tells curl
  // the upload is done.
  size_t n = std::min(size * count, x.data->size() - x.offset);
  std::memcpy(buffer, x.data->data() + x.offset, n);
  x.offset += n;
  return n;
}

size_t on_write(char*, size_t size, size_t count, void*) { return size * count; }

using CurlPtr = curl::Easy;
using SlistPtr = curl::Slist;

std::string describe(CURLcode rc, const char* errbuf, const Exchange& x) {
  std::string d = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.pop_back();
  bool refusal = !x.last_reply.empty() && (x.last_reply[0] == '4' || x.last_reply[0] == '5');
  if (refusal && d.find(x.last_reply) == std::string::npos) d += " (server reply: " + x.last_reply + ")";
  return d;
}

}  // namespace

Result<Transport> Transport::prepare(const SmtpSettings& smtp, const TransportOptions& options) {
  if (auto r = check_server_name(smtp.server); !r) return r.take_error();
  Transport t;
  if (!options.extra_ca_file.empty()) {
    auto certs = load_trusted_certs(options.extra_ca_file);
    if (!certs) return certs.take_error();
    t.certs_ = *certs;
  }
  bool implicit_tls = smtp.encryption == "ssl_tls";
  t.require_starttls_ = smtp.encryption == "starttls";
  std::string host = smtp.server.find(':') != std::string::npos ? "[" + smtp.server + "]" : smtp.server;
  t.url_ = std::string(implicit_tls ? "smtps://" : "smtp://") + host + ":" + std::to_string(smtp.port);
  t.user_ = smtp.user;
  t.pass_ = smtp.pass;
  t.timeout_seconds_ = options.timeout_seconds;
  return t;
}

namespace {

CurlPtr make_handle(const std::string& url, bool require_starttls, const std::string& user, const std::string& pass,
                    long timeout, const TrustedCerts* certs, Exchange& x, char* errbuf) {
  CurlPtr h = curl::open_handle({url, "smtp,smtps", certs, errbuf});
  if (!h) return h;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_USE_SSL, require_starttls ? CURLUSESSL_ALL : CURLUSESSL_NONE);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(c, CURLOPT_USERNAME, user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, pass.c_str());
  curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN");  // PLAIN preferred, LOGIN otherwise
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout);
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout);
  // Together with the next option, this aborts a transfer slower than 1 byte per second for
  // timeout seconds, which catches stalls without capping total upload time.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);  // QUIT and close before perform returns
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);       // feeds on_debug only, nothing is printed
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, on_debug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  return h;
}

}  // namespace

Result<void> Transport::send(const std::string& from, const std::vector<std::string>& recipients,
                             const std::string& data) const {
  curl_slist* list = nullptr;
  for (const std::string& r : recipients) {
    // curl_slist_append returns null on failure and leaves the list intact, so the partial list is
    // freed here.
    curl_slist* next = curl_slist_append(list, ("<" + r + ">").c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return err("Out of memory");
    }
    list = next;
  }
  SlistPtr rcpt(list);  // outlives the handle below
  Exchange x;
  x.data = &data;
  char errbuf[CURL_ERROR_SIZE];
  CurlPtr h = make_handle(url_, require_starttls_, user_, pass_, timeout_seconds_, certs_.get(), x, errbuf);
  if (!h) return err("Could not start the SMTP client");
  CURL* c = h.get();
  std::string mail_from = "<" + from + ">";
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
  curl_easy_setopt(c, CURLOPT_READDATA, &x);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(data.size()));
  CURLcode rc = curl_easy_perform(c);
  h.reset();  // the debug hook writes into x until the handle is gone
  if (rc == CURLE_OK) return {};
  // A missing AUTH shows up either as on_read's abort or as a login-denied code with no AUTH sent;
  // both get the same text.
  if (x.aborted_without_auth || (rc == CURLE_LOGIN_DENIED && !x.auth_sent)) return err(kNoMechanism);
  return err(describe(rc, errbuf, x));
}

Result<Transport::Probe> Transport::probe() const {
  Exchange x;
  char errbuf[CURL_ERROR_SIZE];
  CurlPtr h = make_handle(url_, require_starttls_, user_, pass_, timeout_seconds_, certs_.get(), x, errbuf);
  if (!h) return err("Could not start the SMTP client");
  // With no recipients and no upload, curl sends this command in place of a mail transaction.
  curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, "NOOP");
  CURLcode rc = curl_easy_perform(h.get());
  h.reset();
  bool noop_answered = x.noop_sent && !x.noop_reply.empty();
  // The NOOP verdict is judged before curl's return code, so a refusal is reported as noop_refused
  // even when perform also failed.
  if (noop_answered && x.noop_reply[0] != '2') return Probe::noop_refused;
  // Reaching success or a login denial without AUTH means the server offered no mechanism curl
  // accepted.
  if (!x.auth_sent && (rc == CURLE_OK || rc == CURLE_LOGIN_DENIED)) return err(kNoMechanism);
  if (rc != CURLE_OK) return err(describe(rc, errbuf, x));
  return Probe::accepted;
}

}  // namespace corvane::mail::detail
