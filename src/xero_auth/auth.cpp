// The authorisation flow: PKCE values, the login URL, the one-request
// loopback listener, the code exchange and the token probe and refresh.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/paths.h"
#include "common/random.h"
#include "common/settings.h"
#include "common/text.h"
#include "xero_auth/http.h"
#include "xero_auth/xero.h"

namespace corvane::xero {
namespace fs = std::filesystem;
using detail::HttpRequest;
using detail::HttpResponse;

namespace {

// Already percent-encoded, with spaces as %20, so authorization_url appends it as it is.
constexpr char kScope[] = "offline_access%20accounting.invoices%20accounting.attachments";

// Random bytes in base64url form; the same kind of value serves as the PKCE verifier and as the
// flow's state token.
std::string random_token() { return base64url(random_token_bytes(32)); }

}  // namespace

// ---- PKCE and the authorisation URL ---------------------------------------

std::string base64url(std::string_view bytes) {
  // Turns standard base64 into the URL-safe form: padding stripped, '+' becomes '-' and '/'
  // becomes '_'. For example, 32 bytes encode to 44 characters ending in one '=', which leaves 43.
  std::string s = base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The S256 challenge is the SHA-256 of the verifier's bytes; its 32-byte digest always comes out
  // as 43 base64url characters.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The verifier stays on this side and is kept in AuthState until the callback. Only the challenge
// goes into the login URL.
Pkce generate_pkce() {
  Pkce p;
  p.verifier = random_token();
  p.challenge = pkce_challenge(p.verifier);
  return p;
}

std::string generate_state_token() { return random_token(); }

// The login URL and the code exchange both build the redirect URI here, so the two requests always
// carry the same value.
std::string redirect_uri(const XeroOptions& options) {
  return "http://localhost:" + std::to_string(options.callback_port) + "/callback";
}

std::string authorization_url(const XeroOptions& options, const std::string& state, const std::string& challenge) {
  // State and challenge are base64url characters, which need no encoding. The redirect URI is
  // encoded because it holds ':' and '/'.
  return trim_trailing_slashes(options.login_url) +
         "/identity/connect/authorize?response_type=code&client_id=" + options.client_id +
         "&redirect_uri=" + detail::percent_encode(redirect_uri(options)) + "&scope=" + kScope + "&state=" + state +
         "&code_challenge=" + challenge + "&code_challenge_method=S256";
}

namespace {

// A '%' followed by two hex digits becomes that byte, so "%41" gives 'A'. A broken escape such as
// "%4" at the end or "%zz" is kept literally. '+' becomes a space only when asked, which the
// callback parser does only for error_description.
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Splits a target such as "/callback?code=a%2Fb&state=xyz" into the path "/callback", code "a/b"
// and state "xyz". Unknown names are ignored. A repeated name keeps its last occurrence, and a
// name without '=' sets its field to no value even when an earlier one had set it.
CallbackQuery parse_callback_query(std::string_view target) {
  CallbackQuery q;
  auto first = target.find('?');
  q.path = std::string(target.substr(0, first));
  if (first == std::string_view::npos) return q;
  std::string_view query = target.substr(first + 1);
  // Anything after a second '?' is dropped.
  if (auto next = query.find('?'); next != std::string_view::npos) query = query.substr(0, next);
  while (true) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    auto eq = part.find('=');
    std::string_view name = part.substr(0, eq);
    std::optional<std::string_view> raw;
    if (eq != std::string_view::npos) {
      std::string_view rest = part.substr(eq + 1);
      // Only the text up to a further '=' counts, so "code=a=b" gives "a".
      raw = rest.substr(0, rest.find('='));
    }
    auto value = [&](bool plus_is_space) -> std::optional<std::string> {
      if (!raw) return std::nullopt;
      return percent_decode(*raw, plus_is_space);
    };
    if (name == "code") q.code = value(false);
    if (name == "state") q.state = value(false);
    if (name == "error") q.error = value(false);
    if (name == "error_description") q.error_description = value(true);
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return q;
}

// Fills only the endpoints, identity, folders and hooks. The callback port, timeout and error-file
// folder keep the values XeroOptions starts with.
XeroOptions options_from_settings(const InstallationSettings& settings, const AppDirs& dirs,
                                  std::string session_bus_address, EventSink events, OpenUrl open_browser) {
  XeroOptions o;
  o.client_id = settings.xero_client_id();
  o.login_url = settings.xero_login_url();
  o.identity_url = settings.xero_identity_url();
  o.api_url = settings.xero_api_url();
  o.token_dir = dirs.data;
  o.local_data_dir = dirs.local_data;
  o.app_identifier = settings.app_identifier();
  o.session_bus_address = std::move(session_bus_address);
  o.open_browser = std::move(open_browser);
  o.ca_file = settings.tls_ca_file();
  o.events = std::move(events);
  return o;
}

// ---- token endpoint ---------------------------------------------------------

namespace {

// Every call to the token endpoint goes through here. Trailing slashes are trimmed from the
// identity URL first, so a setting that ends in '/' does not produce "//connect/token".
Result<HttpResponse> post_form(const XeroOptions& o, const detail::Fields& fields) {
  HttpRequest req;
  req.method = "POST";
  req.url = trim_trailing_slashes(o.identity_url) + "/connect/token";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = detail::form_encode(fields);
  return detail::send(req, o.ca_file);
}

// Names a JSON type for the decoding error texts below; an access_token of 5, for example, yields
// "invalid type: integer, expected a string".
std::string json_type_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer";
    case nlohmann::json::value_t::number_float: return "floating point";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

// The token endpoint's answer: `access_token` required, `refresh_token`
// optional, the rest ignored. Errors never quote the body.
Result<Tokens> token_response(const HttpResponse& r) {
  auto doc = detail::parse_json_body(r);
  if (!doc) return doc.take_error();
  if (!doc->is_object()) {
    return err(ErrorKind::kExternal,
               detail::decoding_error("invalid type: " + json_type_name(*doc) + ", expected struct TokenResponse"));
  }
  Tokens t;
  auto access = doc->find("access_token");
  if (access == doc->end()) return err(ErrorKind::kExternal, detail::decoding_error("missing field `access_token`"));
  if (!access->is_string()) {
    return err(ErrorKind::kExternal,
               detail::decoding_error("invalid type: " + json_type_name(*access) + ", expected a string"));
  }
  t.access_token = access->get<std::string>();
  auto refresh = doc->find("refresh_token");
  // A null refresh_token counts the same as a missing one, and t keeps its refresh_token as
  // constructed.
  if (refresh != doc->end() && !refresh->is_null()) {
    if (!refresh->is_string()) {
      return err(ErrorKind::kExternal,
                 detail::decoding_error("invalid type: " + json_type_name(*refresh) + ", expected a string"));
    }
    t.refresh_token = refresh->get<std::string>();
  }
  return t;
}

// Sends the code from the callback together with the stored verifier. Under PKCE the endpoint
// issues tokens only when that verifier hashes to the challenge sent in the login URL. The tokens
// are saved under company, and a refused answer's text goes into the error.
Result<void> exchange_code(const XeroOptions& o, const std::string& company, const std::string& code,
                           const std::string& verifier) {
  auto r = post_form(o, {{"grant_type", "authorization_code"},
                         {"client_id", o.client_id},
                         {"code", code},
                         {"redirect_uri", redirect_uri(o)},
                         {"code_verifier", verifier}});
  if (!r) return r.take_error();
  if (!r->success()) return err(ErrorKind::kExternal, "Token exchange failed: " + r->text());
  auto tokens = token_response(*r);
  if (!tokens) return tokens.take_error();
  return save_tokens(o, company, *tokens);
}

// Reports the failure three ways: the text overwrites xero_error.txt (in error_file_dir, or in the
// working directory when that is empty), is printed to standard output, and is sent as a
// "xero-auth-error" event when a sink is set.
void report_exchange_failure(const XeroOptions& o, const std::string& text) {
  fs::path file = o.error_file_dir.empty() ? fs::path("xero_error.txt") : o.error_file_dir / "xero_error.txt";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;  // a failure to write is not worth more than the event below
  }
  std::cout << "Failed to exchange token: " << text << "\n" << std::flush;
  if (o.events) o.events("xero-auth-error", text);
}

}  // namespace

// Probes the stored access token against the Organisation endpoint. Only when that answer is not a
// success does it spend the refresh token, save the new pair and return the new access token. If
// the probe itself cannot be sent, the error is returned without refreshing.
Result<std::string> get_valid_access_token(const XeroOptions& options, const std::optional<std::string>& company) {
  auto tokens = load_tokens(options, company);
  if (!tokens) return tokens.take_error();
  HttpRequest probe;
  probe.url = trim_trailing_slashes(options.api_url) + "/api.xro/2.0/Organisation";
  probe.headers = {{"Authorization", "Bearer " + tokens->access_token}};
  auto answer = detail::send(probe, options.ca_file);
  if (!answer) return answer.take_error();
  if (answer->success()) return tokens->access_token;

  auto r = post_form(
      options,
      {{"grant_type", "refresh_token"}, {"client_id", options.client_id}, {"refresh_token", tokens->refresh_token}});
  if (!r) return r.take_error();
  if (!r->success()) return err(ErrorKind::kExternal, "Failed to refresh token: " + r->text());
  auto fresh = token_response(*r);
  if (!fresh) return fresh.take_error();
  // Saved before returning, so the next call loads the rotated tokens and not the spent refresh
  // token.
  if (auto saved = save_tokens(options, company, *fresh); !saved) return saved.take_error();
  return fresh->access_token;
}

// ---- the callback listener --------------------------------------------------

// The listening sockets on 127.0.0.1 and [::1] (the browser may resolve
// localhost to either, and no other program may take the one left free) and
// the pipe that wakes its thread when a newer flow takes the port over.
struct CallbackListener {
  // The IPv4 listening socket; release() sets it to -1.
  int fd = -1;
  int fd6 = -1;  // -1 when the machine has no IPv6 loopback
  // A self-pipe: cancel() writes a byte to wake[1], and the poll in wait_for_request watches
  // wake[0] so it can stop waiting.
  int wake[2] = {-1, -1};
  std::mutex m;
  std::condition_variable cv;
  // Set by release() under m; cancel() waits on cv until it becomes true.
  bool released = false;

  ~CallbackListener() {
    release();
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }

  // Closes the listening socket (idempotent); the port is free afterwards.
  void release() {
    // The sockets are closed and the flag is set under the same lock, so a waiting cancel()
    // returns only once the port is actually free.
    std::lock_guard<std::mutex> l(m);
    if (fd >= 0) ::close(fd);
    if (fd6 >= 0) ::close(fd6);
    fd = -1;
    fd6 = -1;
    released = true;
    cv.notify_all();
  }

  // Asks the waiting thread to give up and waits until the port is free.
  void cancel() {
    // The pipe is non-blocking, so this write never stalls. One unread byte is enough to wake the
    // poll.
    if (wake[1] >= 0) {
      char c = 'x';
      [[maybe_unused]] ssize_t n = ::write(wake[1], &c, 1);
    }
    std::unique_lock<std::mutex> l(m);
    // Waits at most 5 seconds. If the listening thread has not released the port by then, the
    // caller goes on anyway, and its own bind may fail with kBusy.
    cv.wait_for(l, std::chrono::seconds(5), [this] { return released; });
  }
};

namespace {

// Both sockets are non-blocking and close-on-exec. The IPv4 bind must succeed; the IPv6 bind is
// optional, except that a [::1] port held by another program fails the whole call with kBusy. On
// an early return, the destructor of the dropped shared_ptr closes whatever was already opened.
Result<std::shared_ptr<CallbackListener>> bind_listener(std::uint16_t port) {
  auto l = std::make_shared<CallbackListener>();
  if (::pipe2(l->wake, O_CLOEXEC | O_NONBLOCK) != 0) return err(ErrorKind::kIo, os_error_text(errno));
  l->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (l->fd < 0) return err(ErrorKind::kIo, os_error_text(errno));
  int one = 1;
  ::setsockopt(l->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(l->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l->fd, 16) != 0) {
    int e = errno;
    // EADDRINUSE maps to kBusy, so a caller can tell a taken port from any other failure.
    return err(e == EADDRINUSE ? ErrorKind::kBusy : ErrorKind::kIo,
               "Could not listen for the Xero login on 127.0.0.1:" + std::to_string(port) + ": " + os_error_text(e));
  }
  l->fd6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (l->fd6 >= 0) {
    ::setsockopt(l->fd6, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(l->fd6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    a6.sin6_addr = in6addr_loopback;
    if (::bind(l->fd6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0 || ::listen(l->fd6, 16) != 0) {
      const int e = errno;
      ::close(l->fd6);
      // Other failures, such as a machine without an IPv6 loopback, leave fd6 at -1, and IPv4
      // alone serves the login.
      l->fd6 = -1;
      // Another program holds [::1] on the port: a browser that resolves
      // localhost there would hand it the code.
      if (e == EADDRINUSE)
        return err(ErrorKind::kBusy,
                   "Could not listen for the Xero login on [::1]:" + std::to_string(port) + ": " + os_error_text(e));
    }
  }
  return l;
}

// Switches the client back to blocking with a 5-second send timeout, so the whole reply is written
// or given up after a stall. MSG_NOSIGNAL keeps a peer that has gone away from raising SIGPIPE.
// This function owns fd and always closes it.
void send_and_close(int fd, const std::string& status, const std::string& body) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // For the body "Not found", the header says Content-Length: 9.
  std::string out = "HTTP/1.1 " + status +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// A default-constructed outcome is kCancelled, and the wake-pipe and poll-error paths return that
// value through {}.
struct CallbackOutcome {
  enum class Kind { kCancelled, kTimedOut, kAnswered } kind = Kind::kCancelled;
  CallbackQuery query;  // for kAnswered: the request to /callback with the flow's state
};

// Waits for the request that ends the flow: one to /callback carrying the
// flow's state, with a code or an error. Any other request is answered 404
// (another path) or 400 (a missing or wrong state, no code) and the wait
// goes on. Several connections are watched at once, since a browser may open
// one it never uses.
CallbackOutcome wait_for_request(CallbackListener& l, const std::string& flow_state,
                                 std::chrono::steady_clock::time_point give_up) {
  struct Client {
    int fd;
    std::string head;
  };
  // A client may send at most 64 KiB before the blank line that ends its head. At most 32 clients
  // are held at once.
  constexpr size_t kMaxHead = 64 * 1024;
  constexpr size_t kMaxClients = 32;
  std::vector<Client> clients;
  auto close_all = [&] {
    for (auto& c : clients) ::close(c.fd);
    clients.clear();
  };
  const int listeners[] = {l.fd, l.fd6};
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      close_all();
      return {CallbackOutcome::Kind::kTimedOut, {}};
    }
    // Index 0 is the wake pipe, indexes 1 and 2 are the listeners, and clients follow from index 3
    // in vector order. poll ignores a listener of -1 (no IPv6).
    std::vector<pollfd> fds = {{l.wake[0], POLLIN, 0}, {listeners[0], POLLIN, 0}, {listeners[1], POLLIN, 0}};
    for (auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
    // Polls for at most a minute at a time, then works out again how much time is left.
    const int wait_ms = static_cast<int>(std::min<long long>(left, 60 * 1000));
    if (::poll(fds.data(), fds.size(), wait_ms) < 0) {
      if (errno == EINTR) continue;
      close_all();
      return {};
    }
    // A byte on the wake pipe means cancel() was called: every client is dropped and the wait ends
    // as kCancelled.
    if (fds[0].revents != 0) {
      close_all();
      return {};
    }
    // Clients first: their indexes in fds match the vector before any accept.
    for (size_t i = clients.size(); i-- > 0;) {
      // Walking the clients backwards means that erasing index i leaves the lower indexes still to
      // be visited valid.
      if (fds[i + 3].revents == 0) continue;
      Client& c = clients[i];
      char buf[4096];
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      // Readiness with nothing to read yet: the client is tried again on the next poll.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // A result of 0 is an orderly close, as from a browser connection that was opened but never
      // used; the client is dropped without a reply.
      if (n <= 0) {
        ::close(c.fd);
        clients.erase(clients.begin() + static_cast<long>(i));
        continue;
      }
      c.head.append(buf, static_cast<size_t>(n));
      auto end = c.head.find("\r\n\r\n");
      if (end == std::string::npos) {
        // Too long without a blank line: the client gets a 431 reply and is no longer read.
        if (c.head.size() > kMaxHead) {
          send_and_close(c.fd, "431 Request Header Fields Too Large", "");
          clients.erase(clients.begin() + static_cast<long>(i));
        }
        continue;
      }
      std::string line = c.head.substr(0, c.head.find("\r\n"));
      auto sp1 = line.find(' ');
      auto sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
      // Requires exactly "METHOD SP TARGET SP HTTP/..." with a non-empty method and target and no
      // further space. "GET /callback?code=x HTTP/1.1" passes, while "GET  / HTTP/1.1" fails. The
      // method itself is not checked.
      bool well_formed = sp1 != std::string::npos && sp1 > 0 && sp2 != std::string::npos && sp2 > sp1 + 1 &&
                         line.compare(sp2 + 1, 5, "HTTP/") == 0 && line.find(' ', sp2 + 1) == std::string::npos;
      const int fd = c.fd;
      // The client leaves the vector before any reply is sent, so each branch below owns fd and
      // answers it exactly once.
      clients.erase(clients.begin() + static_cast<long>(i));
      if (!well_formed) {
        send_and_close(fd, "400 Bad Request", "");
        continue;
      }
      CallbackQuery q = parse_callback_query(line.substr(sp1 + 1, sp2 - sp1 - 1));
      if (q.path != kCallbackPath) {
        send_and_close(fd, "404 Not Found", "Not found");
        continue;
      }
      // A request with the right state but neither a code nor an error is refused just like one
      // with a wrong state.
      if (!q.state || !secure_equals(*q.state, flow_state) || (!q.code && !q.error)) {
        send_and_close(fd, "400 Bad Request", "This is not the login the app is waiting for.");
        continue;
      }
      // The other waiting connections are closed before the reply, and this answer ends the wait.
      close_all();
      send_and_close(fd, "200 OK", q.error ? kCallbackRefusedPage : kCallbackPage);
      return {CallbackOutcome::Kind::kAnswered, std::move(q)};
    }
    // Accepts at most one connection per listener in each round. Further connections stay queued
    // and make poll return again.
    for (int k = 0; k < 2; ++k) {
      if (listeners[k] < 0 || fds[k + 1].revents == 0) continue;
      int c = ::accept4(listeners[k], nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) {
        // At the cap, the oldest client, which was never answered, is closed to make room for the
        // newest.
        if (clients.size() >= kMaxClients) {
          ::close(clients.front().fd);
          clients.erase(clients.begin());
        }
        clients.push_back({c, {}});
      }
    }
  }
}

// Runs on the detached thread. It waits for the callback, frees the port, and clears
// state->listener only while it is still this flow's, since a newer flow may have put its own
// there. A cancelled wait ends silently. A timeout or a refusal from Xero becomes a
// "xero-auth-error" event, and a code is exchanged for tokens.
void run_callback(XeroOptions options, std::shared_ptr<AuthState> state, std::shared_ptr<CallbackListener> listener,
                  std::string company, std::string flow_state) {
  const CallbackOutcome outcome =
      wait_for_request(*listener, flow_state, std::chrono::steady_clock::now() + options.callback_timeout);
  // Released first, so a newer flow's cancel() returns promptly.
  listener->release();
  {
    std::lock_guard<std::mutex> l(state->lock);
    if (state->listener == listener) state->listener.reset();
  }
  if (outcome.kind == CallbackOutcome::Kind::kCancelled) return;
  if (outcome.kind == CallbackOutcome::Kind::kTimedOut) {
    if (options.events) options.events("xero-auth-error", kCallbackTimedOut);
    return;
  }
  const CallbackQuery& q = outcome.query;
  if (q.error) {
    std::string text = "Xero refused the login: " + *q.error;
    if (q.error_description && !q.error_description->empty()) text += " (" + *q.error_description + ")";
    if (options.events) options.events("xero-auth-error", text);
    return;
  }
  std::string verifier;
  {
    std::lock_guard<std::mutex> l(state->lock);
    // The verifier is consumed, so a second callback cannot reuse it. If it is missing, an empty
    // verifier is sent.
    verifier = state->verifier.value_or("");
    state->verifier.reset();
  }
  // q.code is present here: the wait only answers with a code or an error, and the error case
  // returned above.
  auto r = exchange_code(options, company, *q.code, verifier);
  if (r) {
    if (options.events) options.events("xero-auth-success", nullptr);
  } else {
    report_exchange_failure(options, r.error());
  }
}

}  // namespace

// Takes the listener out under the lock and cancels it outside the lock. run_callback also takes
// state.lock, so holding it through the wait of up to 5 seconds would make both sides wait on each
// other.
void cancel_pending_callback(AuthState& state) {
  std::shared_ptr<CallbackListener> waiting;
  {
    std::lock_guard<std::mutex> l(state.lock);
    waiting = std::move(state.listener);
  }
  if (waiting) waiting->cancel();
}

Result<void> start_xero_auth(const XeroOptions& options, const std::shared_ptr<AuthState>& state,
                             const std::string& company_id) {
  // Serialises whole starts, so two concurrent starts cannot both cancel the old listener and race
  // to bind the port.
  std::lock_guard<std::mutex> starting(state->start_lock);
  Pkce pkce = generate_pkce();
  std::string flow_state = generate_state_token();
  std::shared_ptr<CallbackListener> waiting;
  {
    std::lock_guard<std::mutex> l(state->lock);
    state->verifier = pkce.verifier;  // a verifier of an unfinished flow is dropped
    waiting = std::move(state->listener);
  }
  std::string url = authorization_url(options, flow_state, pkce.challenge);
  // A flow still waiting for its callback gives the port to this one: its
  // login page is stale now, and only one listener can hold the port.
  if (waiting) waiting->cancel();
  auto listener = bind_listener(options.callback_port);
  if (!listener) return listener.take_error();
  // Without an opener the flow fails with kExternal, rather than waiting for a login that nothing
  // can start.
  auto opened = options.open_browser ? options.open_browser(url)
                                     : Result<void>(err(ErrorKind::kExternal, "no browser opener was given"));
  if (!opened) {
    (*listener)->release();
    return err(ErrorKind::kExternal, "Failed to open browser: " + opened.error());
  }
  {
    std::lock_guard<std::mutex> l(state->lock);
    state->listener = *listener;
  }
  // Options, company and state token are copied into the thread, so it outlives this call's
  // arguments, and its shared_ptr copies keep AuthState and the listener alive.
  std::thread(run_callback, options, state, *listener, company_id, flow_state).detach();
  return {};
}

}  // namespace corvane::xero
