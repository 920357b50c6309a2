#include "cloud/server.h"

#include <httplib.h>

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "cloud/log.h"

namespace corvane::cloud {
namespace {

// The library listens with a backlog of 5; many terminals (re)connecting at
// once would see dropped SYNs and one-second retransmit stalls.
template <class Base>
class Listener : public Base {
 public:
  using Base::Base;
  void widen_backlog() { ::listen(this->svr_sock_, 1024); }
};

constexpr const char* kJson = "application/json";

void add_cors(const Config& cfg, const httplib::Request& req, httplib::Response& res) {
  if (!req.has_header("Origin")) return;
  const std::string origin = req.get_header_value("Origin");
  if (std::find(cfg.cors_origins.begin(), cfg.cors_origins.end(), origin) == cfg.cors_origins.end()) return;
  res.set_header("Access-Control-Allow-Origin", origin);
  res.set_header("Vary", "Origin");
}

}  // namespace

CloudServer::CloudServer(const Config& config, Backend& backend) : config_(config), handler_(config.api_key, backend) {}

CloudServer::~CloudServer() { stop(); }

std::string CloudServer::url() const {
  const bool v6 = config_.listen_host.find(':') != std::string::npos;
  return std::string(config_.tls() ? "https://" : "http://") + (v6 ? "[" : "") + config_.listen_host + (v6 ? "]" : "") +
         ":" + std::to_string(port_);
}

Result<std::unique_ptr<CloudServer>> CloudServer::start(const Config& config, Backend& backend) {
  auto self = std::unique_ptr<CloudServer>(new CloudServer(config, backend));
  if (config.tls()) {
    auto ssl = std::make_unique<Listener<httplib::SSLServer>>(config.tls_cert.c_str(), config.tls_key.c_str());
    if (!ssl->is_valid())
      return err("Cannot load the TLS certificate or key (" + config.tls_cert + ", " + config.tls_key + ")");
    self->http_ = std::move(ssl);
  } else {
    self->http_ = std::make_unique<Listener<httplib::Server>>();
  }
  httplib::Server& http = *self->http_;
  CloudServer* s = self.get();

  // Each keep-alive connection holds a thread for its lifetime, so the pool
  // is sized for the connections expected, not for the cores.
  const int threads = config.threads;
  http.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  http.set_tcp_nodelay(true);
  http.set_keep_alive_max_count(100000);
  http.set_payload_max_length(config.max_body_bytes);
  http.set_read_timeout(30);
  http.set_write_timeout(30);

  // The key is checked from the headers before any of the body is read, and
  // the body is counted as it arrives (chunked or not), so a caller without
  // the key, or with an oversize body, costs no memory and no wait.
  const httplib::Server::HandlerWithContentReader post = [s](const httplib::Request& req, httplib::Response& res,
                                                             const httplib::ContentReader& read) {
    auto answer = [&](Reply r, bool close) {
      res.status = r.http_status;
      res.set_content(std::move(r.body), kJson);
      if (close) res.set_header("Connection", "close");
      add_cors(s->config_, req, res);
    };
    std::string header_key;
    std::optional<std::string_view> key;
    if (req.has_header("X-API-KEY")) {
      header_key = req.get_header_value("X-API-KEY");
      key = header_key;
    }
    if (!s->handler_.header_key_ok(key, req.remote_addr)) return answer(s->handler_.refusal(), true);
    const std::size_t limit = s->config_.max_body_bytes;
    const Reply too_large{413, failure_body("The request body is larger than " + std::to_string(limit) + " bytes")};
    if (req.has_header("Content-Length")) {
      const std::string length = req.get_header_value("Content-Length");
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
      if (length.empty() || end != length.data() + length.size()) {
        if (ec == std::errc::result_out_of_range) return answer(too_large, true);
        return answer(Reply{400, failure_body("Invalid Content-Length")}, true);
      }
      if (ec == std::errc::result_out_of_range || n > limit) {
        // A key holder's body a little over the limit is read and dropped,
        // so its client (still sending) reads the answer; anything larger
        // is refused at once.
        if (ec == std::errc{} && n <= 2 * std::uint64_t{limit})
          (void)read([](const char*, std::size_t) { return true; });
        return answer(too_large, true);
      }
    }
    if (req.get_header_value("Content-Type").rfind("multipart/", 0) == 0)
      return answer(Reply{415, failure_body("Send the request body as application/json")}, true);
    std::string body;
    bool over = false;
    const bool complete = read([&](const char* data, std::size_t n) {
      if (body.size() + n > limit) {
        over = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (over) return answer(too_large, true);
    if (!complete) return answer(Reply{400, failure_body("Malformed HTTP request")}, true);
    answer(s->handler_.handle(key, body, req.remote_addr), false);
  };
  http.Post(".*", post);
  http.Options(".*", [s](const httplib::Request& req, httplib::Response& res) {
    res.status = 204;
    add_cors(s->config_, req, res);
    res.set_header("Access-Control-Allow-Methods", "POST, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type, X-API-KEY");
    res.set_header("Access-Control-Max-Age", "600");
  });
  http.Get(".*", [s](const httplib::Request& req, httplib::Response& res) {
    res.status = 405;
    res.set_header("Allow", "POST, OPTIONS");
    res.set_content(failure_body("Use POST with a JSON body"), kJson);
    add_cors(s->config_, req, res);
  });
  // Answers the library produces itself (oversize body, unknown method,
  // malformed request) get a JSON body too, so terminals read a message.
  http.set_error_handler(httplib::Server::HandlerWithResponse([s](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    std::string message = "Request refused";
    if (res.status == 413)
      message = "The request body is larger than " + std::to_string(s->config_.max_body_bytes) + " bytes";
    else if (res.status == 404 || res.status == 405)
      message = "Use POST with a JSON body";
    else if (res.status == 400)
      message = "Malformed HTTP request";
    res.set_content(failure_body(message), kJson);
    add_cors(s->config_, req, res);
    return httplib::Server::HandlerResponse::Handled;
  }));
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {}
    log_line("internal error: " + what);
    res.status = 500;
    res.set_content(failure_body("Internal server error"), kJson);
  });

  if (config.listen_port == 0) {
    const int port = http.bind_to_any_port(config.listen_host);
    if (port <= 0) return err("Cannot listen on " + config.listen_host);
    self->port_ = port;
  } else {
    if (!http.bind_to_port(config.listen_host, config.listen_port))
      return err("Cannot listen on " + config.listen_host + ":" + std::to_string(config.listen_port));
    self->port_ = config.listen_port;
  }
  if (auto* l = dynamic_cast<Listener<httplib::Server>*>(self->http_.get())) l->widen_backlog();
  if (auto* l = dynamic_cast<Listener<httplib::SSLServer>*>(self->http_.get())) l->widen_backlog();
  self->thread_ = std::thread([s] { s->http_->listen_after_bind(); });
  return self;
}

void CloudServer::stop() {
  if (!http_) return;
  http_->stop();
  if (thread_.joinable()) thread_.join();
  http_.reset();
}

}  // namespace corvane::cloud
