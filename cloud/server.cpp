#include "cloud/server.h"

#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstdint>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cloud/log.h"
#include "common/thread_pool.h"

namespace corvane::cloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using beast::error_code;
using std::chrono::milliseconds;

namespace {

// Headers larger than this are refused; terminals send a few hundred bytes.
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kReadChunk = 4096;
// Bodies up to this size are read as JSON on the I/O thread; larger ones
// (templates with their images) on a worker.
constexpr std::size_t kReadInPlaceBytes = 16 * 1024;
// An answer must make progress: 30 s plus a second for every 64 KiB.
constexpr auto kWriteGrace = std::chrono::seconds(30);
// After a refusal the rest of the request is read and dropped for a moment,
// so the client reads the answer instead of a connection reset.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = std::size_t{4} << 20;
// Connections refused over a cap are answered; past this many answers in
// flight they are closed without one.
constexpr int kMaxRefusalsInFlight = 64;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// How long a stop waits for running requests.
constexpr auto kStopGrace = std::chrono::seconds(3);

std::string too_large_text(std::size_t limit) {
  return "The request body is larger than " + std::to_string(limit) + " bytes";
}

enum class Length { kOk, kInvalid, kTooLarge };

// Beast reports every unusable Content-Length alike; terminals are told
// apart "too large" (a number past 2^64) from "not a number" (-1, 1e3).
Length check_lengths(std::string_view head) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(start, end - start);
    constexpr std::string_view kName = "content-length:";
    if (line.size() >= kName.size() && beast::iequals(line.substr(0, kName.size()), kName)) {
      std::string_view value = line.substr(kName.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return Length::kInvalid;
      std::uint64_t n = 0;
      if (std::from_chars(value.data(), value.data() + value.size(), n).ec != std::errc{}) return Length::kTooLarge;
    }
    pos = end;
  }
  return Length::kOk;
}

std::string peer_name(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

struct SessionBase {
  virtual ~SessionBase() = default;
  virtual void start() = 0;
  // Asks the session to close if it is waiting for a request.
  virtual void close_if_idle() = 0;
  // Only while no I/O thread runs.
  virtual void force_close() = 0;
  // Closes the connection from any thread; its place is already given back.
  virtual void evict() = 0;

  // Set while the connection waits for (or reads) a request's headers, or
  // lingers after its answer: closing it then loses no work.
  std::atomic<bool> evictable{true};
  // Guarded by Front::mu.
  std::string group;        // the address group the per-address cap counts
  bool holds_slot = false;  // counted under the caps
  bool listed = false;      // in Front::keyless_order
  std::list<std::weak_ptr<SessionBase>>::iterator keyless_at;
};

}  // namespace

std::string connection_group(std::string_view address) {
  error_code ec;
  auto a = asio::ip::make_address(std::string(address), ec);
  if (ec) return std::string(address);
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) return a.to_string();
  // One host is usually given a whole /64: counting each /128 apart would
  // let one machine hold any number of places.
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

struct CloudServer::Front {
  Front(const Config& c, const RequestHandler& h, int io_threads)
      : config(c),
        handler(h),
        loops(make_loops(io_threads)),
        ioc(*loops.front()),
        acceptor(asio::make_strand(ioc)),
        backoff(acceptor.get_executor()),
        workers(static_cast<unsigned>(std::max(1, c.threads))) {}

  const Config& config;
  const RequestHandler& handler;
  std::size_t max_connections = 0;
  // One event loop per I/O thread, as many as the cores (at most 16): a
  // connection stays on the loop it was accepted to, so its steps never
  // wake another thread, and no two loops share a scheduler.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  asio::io_context& ioc;  // the first loop, the acceptor's
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::atomic<unsigned> next_loop{0};
  asio::io_context& pick_loop() { return *loops[next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size()]; }
  static std::vector<std::unique_ptr<asio::io_context>> make_loops(int n) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (int i = 0; i < std::max(1, n); ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  // Runs SQL work off the I/O threads. A job still running at the stop's
  // give-up time (one database operation no deadline reaches) is left to
  // run on, and the front with it.
  ThreadPool workers;
  std::vector<std::thread> io_threads;
  std::atomic<bool> stopping{false};
  std::atomic<int> busy{0};  // requests with SQL work or an answer in flight
  std::atomic<int> refusals{0};
  // Loops, and how many run a request in place: one is always left free of
  // it, so a store that stalls all at once cannot stop every connection.
  int io_thread_count = 1;
  std::atomic<int> in_place{0};
  bool enter_in_place() {
    if (in_place.fetch_add(1) + 1 < io_thread_count) return true;
    --in_place;
    return false;
  }
  void leave_in_place() { --in_place; }

  std::mutex mu;
  std::size_t open = 0;
  // Connections that have not yet shown a valid key hold at most this many
  // places, so a flood of silent sockets leaves the rest to the terminals.
  std::size_t keyless_cap = 0;
  std::size_t keyless = 0;
  std::list<std::weak_ptr<SessionBase>> keyless_order;  // oldest first
  std::unordered_map<std::string, int> peers;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
  Clock::time_point last_cap_log{};

  void accept();
  void admit(tcp::socket socket);
  // Under mu.
  void give_back_slot(SessionBase& s) {
    if (s.listed) {
      keyless_order.erase(s.keyless_at);
      s.listed = false;
      --keyless;
    }
    if (!s.holds_slot) return;
    s.holds_slot = false;
    --open;
    if (auto it = peers.find(s.group); it != peers.end() && --it->second <= 0) peers.erase(it);
  }
  void release(SessionBase& s) {
    std::lock_guard lock(mu);
    give_back_slot(s);
  }
  // The connection showed a valid key: it leaves the keyless share.
  void mark_keyed(SessionBase& s) {
    std::lock_guard lock(mu);
    if (!s.listed) return;
    keyless_order.erase(s.keyless_at);
    s.listed = false;
    --keyless;
  }
  // Under mu: frees the place of the oldest keyless connection that is not
  // in the middle of a request. The caller closes it once mu is released.
  std::shared_ptr<SessionBase> evict_oldest_keyless() {
    for (auto it = keyless_order.begin(); it != keyless_order.end(); ++it) {
      auto s = it->lock();
      if (!s || !s->evictable.load()) continue;
      give_back_slot(*s);
      return s;
    }
    return nullptr;
  }
  void forget(SessionBase* s) {
    std::lock_guard lock(mu);
    sessions.erase(s);
  }
  std::vector<std::shared_ptr<SessionBase>> live_sessions() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<SessionBase>> out;
    for (auto& [p, w] : sessions)
      if (auto s = w.lock()) out.push_back(std::move(s));
    return out;
  }
  // Under an attack refusals come by the thousand; one line in ten seconds.
  void log_cap(const std::string& text) {
    {
      std::lock_guard lock(mu);
      const auto now = Clock::now();
      if (last_cap_log != Clock::time_point{} && now - last_cap_log < std::chrono::seconds(10)) return;
      last_cap_log = now;
    }
    log_line(text);
  }
  // False when work was still running at the give-up time.
  bool shutdown();
};

namespace {

using Front = CloudServer::Front;

// One connection. Every step runs on the connection's strand; the only
// thread a connection ever occupies is a worker's, while its SQL runs.
template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

 public:
  // `counted`: the connection holds a place under the caps (a refused one
  // does not) and gives it back when it ends.
  Session(Front& front, Stream stream, std::string peer, bool counted)
      : front_(front),
        stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        peer_(std::move(peer)),
        counted_(counted) {}

  ~Session() override {
    if (busy_) --front_.busy;
    front_.forget(this);
    if (counted_)
      front_.release(*this);
    else
      --front_.refusals;
  }

  void evict() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->close(); });
  }

  void start() override {
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->begin(); });
  }

  // Turned away at the door: the answer goes out without reading the request.
  void refuse_at_once(int status, std::string message) {
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this(), status,
                                            message = std::move(message)]() mutable { self->refuse(status, message); });
  }

  void close_if_idle() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->idle_) self->close();
    });
  }

  void force_close() override {
    error_code ec;
    closed_ = true;
    timer_.cancel();
    socket().close(ec);
  }

 private:
  tcp::socket& socket() {
    if constexpr (kTls)
      return stream_.next_layer();
    else
      return stream_;
  }

  // Arms the one deadline of the current step; on expiry the pending
  // operation is cancelled and its handler sees timed_out_. A request moves
  // its deadline several times: the timer is only reset when the deadline
  // comes earlier, and a wait that ends before the current deadline starts
  // again, so most moves cost no timer operation.
  void deadline(Clock::time_point when) {
    timed_out_ = false;
    due_ = when;
    if (!waiting_)
      wait_for(when);
    else if (when < timer_.expiry())
      timer_.expires_at(when);  // the cancelled wait starts again at due_
  }
  void no_deadline() { due_ = Clock::time_point::max(); }

  void wait_for(Clock::time_point when) {
    waiting_ = true;
    timer_.expires_at(when);
    timer_.async_wait([self = this->shared_from_this()](error_code) { self->on_timer(); });
  }
  void on_timer() {
    waiting_ = false;
    if (closed_ || due_ == Clock::time_point::max()) return;
    if (Clock::now() < due_) return wait_for(due_);
    due_ = Clock::time_point::max();
    timed_out_ = true;
    error_code ignored;
    socket().cancel(ignored);
  }

  void begin() {
    evictable = true;
    if constexpr (kTls) {
      deadline(Clock::now() + milliseconds(front_.config.header_timeout_ms));
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (ec) return self->close();
        self->wait_request();
      });
    } else {
      // Workers write answers straight to the socket and must never block.
      error_code ec;
      stream_.non_blocking(true, ec);
      wait_request();
    }
  }

  // Between requests: the connection costs its buffer and socket only.
  void wait_request() {
    if (front_.stopping) return close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    // Set once the key and length are checked (Beast 1.74 reads "none" as zero).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    scanned_ = 0;
    key_.reset();
    origin_.clear();
    evictable = true;
    if (buffer_.size() > 0) {  // a pipelined request already arrived
      started_ = Clock::now();
      return find_header_end();
    }
    if (buffer_.capacity() > 64 * 1024) buffer_.shrink_to_fit();
    idle_ = true;
    // A connection that has never shown the key gets a short wait: a silent
    // socket is the cheapest way to hold a place.
    const int idle_ms = keyed_ ? front_.config.idle_timeout_ms
                               : std::min(front_.config.idle_timeout_ms, front_.config.keyless_idle_timeout_ms);
    deadline(Clock::now() + milliseconds(idle_ms));
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = this->shared_from_this()](error_code ec, std::size_t n) {
                              self->idle_ = false;
                              if (ec) return self->close();  // idle too long, gone, or closing
                              self->buffer_.commit(n);
                              self->started_ = Clock::now();
                              self->find_header_end();
                            });
  }

  // Headers are gathered whole before parsing, so a trickle costs one
  // buffer and the header deadline holds from the first byte.
  void find_header_end() {
    const auto data = buffer_.cdata();
    const std::string_view text(static_cast<const char*>(data.data()), data.size());
    const auto end = text.find("\r\n\r\n", scanned_ >= 3 ? scanned_ - 3 : 0);
    if (end != std::string_view::npos) return parse_header(text.substr(0, end + 4));
    scanned_ = text.size();
    if (text.size() > kHeaderLimit)
      return refuse(431, "The request headers are larger than " + std::to_string(kHeaderLimit) + " bytes");
    deadline(started_ + milliseconds(front_.config.header_timeout_ms));
    stream_.async_read_some(
        buffer_.prepare(kReadChunk), [self = this->shared_from_this()](error_code ec, std::size_t n) {
          if (self->timed_out_)
            return self->refuse(408, "The request headers did not arrive within " +
                                         std::to_string(self->front_.config.header_timeout_ms) + " ms");
          if (ec) return self->close();
          self->buffer_.commit(n);
          self->find_header_end();
        });
  }

  void parse_header(std::string_view head) {
    evictable = false;
    switch (check_lengths(head)) {
      case Length::kInvalid: return refuse(400, "Invalid Content-Length");
      case Length::kTooLarge: return refuse(413, too_large_text(front_.config.max_body_bytes));
      case Length::kOk: break;
    }
    error_code ec;
    const std::size_t used = parser_->put(asio::buffer(head.data(), head.size()), ec);
    if (ec == http::error::bad_content_length) return refuse(400, "Invalid Content-Length");
    if (ec == http::error::header_limit)
      return refuse(431, "The request headers are larger than " + std::to_string(kHeaderLimit) + " bytes");
    if (ec || !parser_->is_header_done()) return refuse(400, "Malformed HTTP request");
    buffer_.consume(used);

    const auto& req = parser_->get();
    version_ = req.version();
    keep_alive_ = req.keep_alive();
    origin_ = std::string(req[http::field::origin]);
    // A coding other than plain chunked would be read here as no body, and
    // its bytes as the next request, while a proxy in front reads them as a
    // body: the two would disagree on where requests end.
    if (const auto te = req.count(http::field::transfer_encoding);
        te > 1 || (te == 1 && !beast::iequals(req[http::field::transfer_encoding], "chunked")))
      return refuse(501, "Only Transfer-Encoding: chunked is supported");
    const bool has_body = !parser_->is_done();
    switch (req.method()) {
      case http::verb::post: return post();
      case http::verb::options: return preflight(has_body);
      case http::verb::get:
      case http::verb::head:
        if (is_health(req.target())) return health(has_body);
        [[fallthrough]];
      default: {
        Reply r{405, failure_body("Use POST with a JSON body")};
        return write(std::move(r), has_body || req.method() == http::verb::head, {{"Allow", "POST, OPTIONS"}});
      }
    }
  }

  static bool is_health(std::string_view target) { return target == "/health" || target.rfind("/health?", 0) == 0; }

  // Keyless, and without a body either way: only whether this endpoint can
  // serve now, for a load balancer or a service manager. The check asks the
  // store, so it runs on a worker.
  void health(bool has_body) {
    no_deadline();
    busy_ = true;
    ++front_.busy;
    front_.workers.post([self = this->shared_from_this(), has_body] {
      int status = 503;
      try {
        status = self->front_.handler.health();
      } catch (const std::exception& e) {
        log_line(std::string("internal error: ") + e.what());
      }
      asio::post(self->stream_.get_executor(), [self, status, has_body] {
        self->body_.clear();
        self->compose(status, has_body, {{"Cache-Control", "no-store"}}, false);
        self->send();
      });
    });
  }

  void preflight(bool has_body) {
    body_.clear();
    compose(204, has_body,
            {{"Access-Control-Allow-Methods", "POST, OPTIONS"},
             {"Access-Control-Allow-Headers", "Content-Type, X-API-KEY"},
             {"Access-Control-Max-Age", "600"}},
            false);
    send();
  }

  void post() {
    const auto& req = parser_->get();
    if (auto it = req.find("X-API-KEY"); it != req.end()) key_ = std::string(it->value());
    const std::optional<std::string_view> key = key_ ? std::optional<std::string_view>(*key_) : std::nullopt;
    if (!front_.handler.header_key_ok(key, peer_)) return write(RequestHandler::refusal(), true);
    if (!keyed_) {
      keyed_ = true;
      front_.mark_keyed(*this);
    }

    const std::uint64_t limit = front_.config.max_body_bytes;
    const bool expects_continue = beast::iequals(req[http::field::expect], "100-continue");
    if (const auto n = parser_->content_length(); n && *n > limit) {
      Reply too_large{413, failure_body(too_large_text(front_.config.max_body_bytes))};
      // A key holder's body a little over the limit is read and dropped, so
      // its client (still sending) reads the answer; anything larger is
      // refused at once.
      if (*n <= 2 * limit && !expects_continue) return drain(*n, std::move(too_large));
      return write(std::move(too_large), true);
    }
    const auto type = req[http::field::content_type];
    if (type.size() >= 10 && beast::iequals(type.substr(0, 10), "multipart/"))
      return write(Reply{415, failure_body("Send the request body as application/json")}, true);
    if (parser_->is_done()) return dispatch();
    parser_->body_limit(limit);
    deadline(started_ + milliseconds(front_.config.request_timeout_ms));
    if (expects_continue && buffer_.size() == 0) {
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = this->shared_from_this()](error_code ec, std::size_t) {
                          if (ec) return self->timed_out_ ? self->refuse_late() : self->close();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (self->timed_out_) return self->refuse_late();
      if (ec == http::error::body_limit)
        return self->write(Reply{413, failure_body(too_large_text(self->front_.config.max_body_bytes))}, true);
      if (ec == http::error::partial_message || ec == asio::error::eof || ec == http::error::end_of_stream)
        return self->close();  // the client went away mid-body
      if (ec == asio::error::operation_aborted || ec == asio::error::connection_reset) return self->close();
      if (ec) return self->refuse(400, "Malformed HTTP request");
      self->dispatch();
    });
  }

  void refuse_late() {
    refuse(408, "The request did not arrive within " + std::to_string(front_.config.request_timeout_ms) + " ms");
  }

  // Reads and drops `remaining` body bytes, then answers `reply` and closes.
  void drain(std::uint64_t remaining, Reply reply) {
    const auto have = std::min<std::uint64_t>(buffer_.size(), remaining);
    buffer_.consume(static_cast<std::size_t>(have));
    pending_ = std::move(reply);
    deadline(started_ + milliseconds(front_.config.request_timeout_ms));
    drain_more(remaining - have);
  }
  void drain_more(std::uint64_t remaining) {
    if (remaining == 0) return write(std::move(pending_), true);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, 64 * 1024));
    stream_.async_read_some(buffer_.prepare(want),
                            [self = this->shared_from_this(), remaining](error_code ec, std::size_t n) {
                              if (self->timed_out_) return self->refuse_late();
                              if (ec) return self->close();
                              self->drain_more(remaining - n);
                            });
  }

  // The request is whole. A small body is read here; a refusal is answered
  // at once and a ping of a local store runs in place, while an I/O thread
  // is left for the others. Other SQL runs on a worker, which writes the
  // answer itself when the socket takes it.
  void dispatch() {
    no_deadline();  // the statement deadline bounds the work
    busy_ = true;
    ++front_.busy;
    std::string body = std::move(parser_->get().body());
    const std::optional<std::string_view> key = key_ ? std::optional<std::string_view>(*key_) : std::nullopt;
    if (body.size() > kReadInPlaceBytes) {
      front_.workers.post([self = this->shared_from_this(), body = std::move(body)]() mutable {
        Reply r = guarded([&] {
          const std::optional<std::string_view> k =
              self->key_ ? std::optional<std::string_view>(*self->key_) : std::nullopt;
          return self->front_.handler.handle(k, body, self->peer_);
        });
        body = std::string();
        answer_from_worker(std::move(self), std::move(r));
      });
      return;
    }
    std::optional<RequestHandler::Parsed> parsed;
    Reply refused = guarded([&] {
      parsed.emplace(front_.handler.parse(key, body, peer_));
      return Reply{};
    });
    if (!parsed) return answer(std::move(refused));
    if (parsed->answer) return answer(std::move(*parsed->answer));
    if (front_.handler.quick(*parsed) && front_.enter_in_place()) {
      Reply r = guarded([&] { return front_.handler.run(*parsed); });
      front_.leave_in_place();
      return answer(std::move(r));
    }
    front_.workers.post([self = this->shared_from_this(), parsed = std::move(*parsed)]() mutable {
      Reply r = guarded([&] { return self->front_.handler.run(parsed); });
      parsed = RequestHandler::Parsed{};
      answer_from_worker(std::move(self), std::move(r));
    });
  }

  template <class F>
  static Reply guarded(F&& f) {
    try {
      return f();
    } catch (const std::exception& e) {
      log_line(std::string("internal error: ") + e.what());
      return Reply{500, failure_body("Internal server error")};
    }
  }

  // On the strand.
  void answer(Reply r) {
    body_ = std::move(r.body);
    compose(r.http_status, false, {}, true);
    send();
  }

  static void answer_from_worker(std::shared_ptr<Session> self, Reply r) {
    self->body_ = std::move(r.body);
    self->compose(r.http_status, false, {}, true);
    auto executor = self->stream_.get_executor();
    if constexpr (!kTls) {
      // Most answers fit the socket's buffer: written from here, they
      // reach the client without waiting for an I/O thread.
      error_code ec;
      const std::size_t n = asio::write(self->socket(), self->answer_buffers(), ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
        return asio::post(executor, [self = std::move(self)] { self->written(asio::error::broken_pipe); });
      return asio::post(executor, [self = std::move(self), n] { self->send(n); });
    }
    asio::post(executor, [self = std::move(self)] { self->send(); });
  }

  void refuse(int status, const std::string& message) { write(Reply{status, failure_body(message)}, true); }

  using Extra = std::initializer_list<std::pair<const char*, const char*>>;

  void write(Reply r, bool close, Extra extra = {}) {
    body_ = std::move(r.body);
    compose(r.http_status, close, extra, true);
    send();
  }

  // The status line and headers of the answer in body_.
  void compose(int status, bool close, Extra extra, bool json) {
    close_after_ = close || !keep_alive_;
    head_.clear();
    head_ += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head_ += std::to_string(status);
    head_ += ' ';
    head_ += http::obsolete_reason(static_cast<http::status>(status));
    head_ += "\r\n";
    if (json) head_ += "Content-Type: application/json\r\n";
    for (const auto& [name, value] : extra) {
      head_ += name;
      head_ += ": ";
      head_ += value;
      head_ += "\r\n";
    }
    if (!origin_.empty() && std::find(front_.config.cors_origins.begin(), front_.config.cors_origins.end(), origin_) !=
                                front_.config.cors_origins.end()) {
      head_ += "Access-Control-Allow-Origin: " + origin_ + "\r\nVary: Origin\r\n";
    }
    if (status != 204) head_ += "Content-Length: " + std::to_string(body_.size()) + "\r\n";
    if (close_after_)
      head_ += "Connection: close\r\n";
    else if (version_ == 10)
      head_ += "Connection: keep-alive\r\n";
    head_ += "\r\n";
  }

  std::array<asio::const_buffer, 2> answer_buffers(std::size_t skip = 0) const {
    if (skip < head_.size()) return {asio::buffer(head_) + skip, asio::buffer(body_)};
    return {asio::const_buffer(), asio::buffer(body_) + (skip - head_.size())};
  }

  // Writes the answer from byte `done` on (a worker may have written the start).
  void send(std::size_t done = 0) {
    if (done == head_.size() + body_.size()) return written({});
    deadline(Clock::now() + kWriteGrace + std::chrono::seconds(body_.size() >> 16));
    asio::async_write(stream_, answer_buffers(done),
                      [self = this->shared_from_this()](error_code ec, std::size_t) { self->written(ec); });
  }

  void written(error_code ec) {
    if (busy_) {
      busy_ = false;
      --front_.busy;
    }
    head_.clear();
    if (body_.capacity() > 64 * 1024)
      body_ = std::string();
    else
      body_.clear();
    if (ec) return close();
    if (close_after_) return linger();
    wait_request();
  }

  // Half-closes and reads what the client still sends, for a moment, so the
  // answer is not lost to a reset; then closes.
  void linger() {
    error_code ec;
    socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    buffer_.consume(buffer_.size());
    lingered_ = 0;
    evictable = true;
    deadline(Clock::now() + kLinger);
    discard();
  }
  void discard() {
    socket().async_read_some(buffer_.prepare(16 * 1024),
                             [self = this->shared_from_this()](error_code ec, std::size_t n) {
                               self->lingered_ += n;
                               if (ec || self->lingered_ > kLingerBytes) return self->close();
                               self->discard();
                             });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    no_deadline();
    timer_.cancel();  // the wait holds the session, and with it its place
    error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }

  Front& front_;
  Stream stream_;
  asio::steady_timer timer_;
  std::string peer_;
  bool counted_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string head_;
  std::string body_;
  std::optional<std::string> key_;
  std::string origin_;
  Reply pending_;
  Clock::time_point started_{};  // first byte of the current request
  std::size_t scanned_ = 0;
  std::size_t lingered_ = 0;
  Clock::time_point due_ = Clock::time_point::max();  // the current deadline
  bool waiting_ = false;                              // a wait of timer_ is pending
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool close_after_ = false;
  bool timed_out_ = false;
  bool idle_ = false;
  bool busy_ = false;
  bool closed_ = false;
  bool keyed_ = false;  // a request of this connection carried the valid key
};

}  // namespace

void CloudServer::Front::accept() {
  acceptor.async_accept(pick_loop(), [this](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or memory: pause instead of spinning on accept.
      log_cap("cannot accept connections: " + ec.message());
      backoff.expires_after(milliseconds(50));
      backoff.async_wait([this](error_code e) {
        if (!e) accept();
      });
      return;
    }
    admit(std::move(socket));
    accept();
  });
}

void CloudServer::Front::admit(tcp::socket socket) {
  error_code ec;
  const auto ep = socket.remote_endpoint(ec);
  if (ec) return;
  std::string peer = peer_name(ep);
  std::string group = connection_group(peer);
  socket.set_option(tcp::no_delay(true), ec);
  int status = 0;
  std::string message;
  std::shared_ptr<SessionBase> evicted;
  {
    std::lock_guard lock(mu);
    auto& from_peer = peers[group];
    if (from_peer >= config.max_connections_per_peer) {
      status = 429;
      message = "Too many open connections from this address";
    } else {
      // Every new connection is keyless until its first request: when the
      // keyless share or the whole endpoint is full, the oldest keyless
      // connection still waiting for its headers makes room.
      if (open >= max_connections || keyless >= keyless_cap) evicted = evict_oldest_keyless();
      if (open >= max_connections || keyless >= keyless_cap) {
        status = 503;
        message = "The endpoint has too many open connections; try again shortly";
      } else {
        ++open;
        ++keyless;
        ++peers[group];
      }
    }
    if (status != 0) {
      if (auto it = peers.find(group); it != peers.end() && it->second == 0) peers.erase(it);
    }
  }
  if (evicted) {
    evicted->evict();
    evicted.reset();
  }
  if (status != 0) {
    log_cap(status == 503 ? "refusing connections: " + std::to_string(max_connections) + " open"
                          : "refusing connections from " + group + ": " +
                                std::to_string(config.max_connections_per_peer) + " open from there");
    // An answer needs a TLS handshake first; there it is only closed.
    if (tls || ++refusals > kMaxRefusalsInFlight) {
      if (!tls) --refusals;
      socket.close(ec);
      return;
    }
    auto s = std::make_shared<Session<tcp::socket>>(*this, std::move(socket), std::move(peer), false);
    {
      std::lock_guard lock(mu);
      sessions.emplace(s.get(), s);
    }
    s->refuse_at_once(status, message);
    return;
  }
  std::shared_ptr<SessionBase> s;
  if (tls) {
    s = std::make_shared<Session<asio::ssl::stream<tcp::socket>>>(
        *this, asio::ssl::stream<tcp::socket>(std::move(socket), *tls), peer, true);
  } else {
    s = std::make_shared<Session<tcp::socket>>(*this, std::move(socket), peer, true);
  }
  {
    std::lock_guard lock(mu);
    sessions.emplace(s.get(), s);
    s->group = std::move(group);
    s->holds_slot = true;
    s->listed = true;
    s->keyless_at = keyless_order.insert(keyless_order.end(), s);
  }
  s->start();
}

bool CloudServer::Front::shutdown() {
  stopping = true;
  asio::post(acceptor.get_executor(), [this] {
    error_code ec;
    acceptor.close(ec);
    backoff.cancel();
  });
  for (auto& s : live_sessions()) s->close_if_idle();
  // Requests already running finish and get their answers, within a bound:
  // a stop must not wait on one database operation that no deadline reaches.
  const auto give_up = Clock::now() + kStopGrace;
  const bool finished = workers.stop(give_up);
  while (finished && busy > 0 && Clock::now() < give_up + std::chrono::seconds(1))
    std::this_thread::sleep_for(milliseconds(5));
  for (auto& loop : loops) loop->stop();
  for (auto& t : io_threads) t.join();
  io_threads.clear();
  if (!finished) return false;
  keep_running.clear();
  for (auto& s : live_sessions()) s->force_close();
  // The cancelled operations complete and release their connections; one
  // may still hand a last step to a loop already run, hence the second pass.
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& loop : loops) {
      loop->restart();
      loop->run();
    }
  }
  return true;
}

CloudServer::CloudServer(const Config& config, Backend& backend) : config_(config), handler_(config.api_key, backend) {}

CloudServer::~CloudServer() { stop(); }

std::string CloudServer::url() const {
  const bool v6 = config_.listen_host.find(':') != std::string::npos;
  return std::string(config_.tls() ? "https://" : "http://") + (v6 ? "[" : "") + config_.listen_host + (v6 ? "]" : "") +
         ":" + std::to_string(port_);
}

Result<std::unique_ptr<CloudServer>> CloudServer::start(const Config& config, Backend& backend) {
  auto self = std::unique_ptr<CloudServer>(new CloudServer(config, backend));
  const int io_threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 16u));
  self->front_ = std::make_shared<Front>(self->config_, self->handler_, io_threads);
  Front& front = *self->front_;
  front.io_thread_count = io_threads;

  if (config.tls()) {
    auto& ctx = front.tls.emplace(asio::ssl::context::tls_server);
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_options(ctx.native_handle(), SSL_OP_NO_COMPRESSION);
    error_code ec1, ec2;
    ctx.use_certificate_chain_file(config.tls_cert, ec1);
    ctx.use_private_key_file(config.tls_key, asio::ssl::context::pem, ec2);
    if (ec1 || ec2 || SSL_CTX_check_private_key(ctx.native_handle()) != 1)
      return err("Cannot load the TLS certificate or key (" + config.tls_cert + ", " + config.tls_key + ")");
  }

  // Every connection is a descriptor: the cap stays below what the process
  // may open, leaving room for the database and its workers.
  front.max_connections = config.max_connections;
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    const std::size_t reserve = 64 + 2 * static_cast<std::size_t>(config.threads);
    const std::size_t room = lim.rlim_cur > reserve + 16 ? static_cast<std::size_t>(lim.rlim_cur) - reserve : 16;
    if (room < front.max_connections) {
      log_line("the open-file limit (" + std::to_string(lim.rlim_cur) + ") allows " + std::to_string(room) +
               " connections, fewer than max_connections " + std::to_string(config.max_connections));
      front.max_connections = room;
    }
  }

  front.keyless_cap = std::max<std::size_t>(1, front.max_connections / 2);

  const std::string where = config.listen_host + ":" + std::to_string(config.listen_port);
  error_code ec;
  tcp::resolver resolver(front.ioc);
  const auto found = resolver.resolve(config.listen_host, std::to_string(config.listen_port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) return err("Cannot listen on " + where);
  const tcp::endpoint ep = found.begin()->endpoint();
  front.acceptor.open(ep.protocol(), ec);
  if (!ec) front.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) front.acceptor.bind(ep, ec);
  // Many terminals (re)connecting at once must not see dropped SYNs.
  if (!ec) front.acceptor.listen(1024, ec);
  if (ec) return err("Cannot listen on " + where + ": " + ec.message());
  self->port_ = front.acceptor.local_endpoint(ec).port();

  front.accept();
  for (auto& loop : front.loops) front.keep_running.push_back(asio::make_work_guard(*loop));
  for (auto& loop_ptr : front.loops) {
    front.io_threads.emplace_back([&loop = *loop_ptr] {
      pthread_setname_np(pthread_self(), "cloud-io");  // for top -H and perf
      for (;;) {
        try {
          loop.run();
          return;
        } catch (const std::exception& e) {
          log_line(std::string("internal error: ") + e.what());
        }
      }
    });
  }
  return self;
}

bool CloudServer::stop() {
  if (!front_) return true;
  if (!front_->shutdown()) {
    // A worker still runs and holds references into the front: it is left
    // in place for the process's exit, which follows.
    log_line("stopping while a statement still runs");
    new std::shared_ptr<Front>(std::move(front_));
    return false;
  }
  front_.reset();
  return true;
}

}  // namespace corvane::cloud
