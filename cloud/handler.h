// The endpoint protocol, independent of HTTP.
//
// A request body is JSON {action, sql, params, api_key}, or for "apply"
// {action, writes: [{id, sql, params}, ...], api_key}; the key must also
// arrive in the X-API-KEY header. An apply runs each write at most once
// (Backend::apply) and answers one result per write in request order, each
// "applied", "duplicate" or "error" with its message; a failure of the store
// itself answers 503 for the whole request, which is then safe to send again. Answers:
//   {"status":"success","data":[...]}          query
//   {"status":"success","affected_rows":N}     execute
//   {"status":"success"}                       ping
//   {"status":"success","results":[{id,status,message?},...]}   apply
//   {"status":"error","message":"..."}         any failure
// A failure of the store itself (unreachable, a cluster node not ready for
// clients, shutting down) answers 503; a refused statement answers 400.
// handle() is thread-safe; it blocks while the backend runs the statement.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cloud/backend.h"

namespace corvane::cloud {

struct Reply {
  int http_status = 200;
  std::string body;
};

// The JSON text of a failure answer.
std::string failure_body(std::string_view message);

class RequestHandler {
 public:
  RequestHandler(std::string api_key, Backend& backend) : api_key_(std::move(api_key)), backend_(backend) {}

  // `header_key` is the X-API-KEY header, absent when the request had none;
  // `peer` names the client in the log.
  Reply handle(std::optional<std::string_view> header_key, std::string_view body, std::string_view peer) const;

  // handle() in two halves, so a front can read a request on one thread and
  // run it on another: parse() checks the key and reads the JSON (answered
  // already when it is refused), run() does the rest.
  struct Parsed {
    std::optional<Reply> answer;
    nlohmann::json req;
    std::string action;
  };
  Parsed parse(std::optional<std::string_view> header_key, std::string_view body, std::string_view peer) const;
  Reply run(Parsed& parsed) const;
  // True when run() would take a few microseconds and wait on no other
  // thread or server: a ping of a store that answers locally.
  bool quick(const Parsed& parsed) const;

  // The header half of the key check, for use before the body is read;
  // logs a refusal. refusal() is the answer to give then.
  bool header_key_ok(std::optional<std::string_view> header_key, std::string_view peer) const;
  static Reply refusal();

  // The keyless `GET /health` of a load balancer or a service manager: 200
  // while the store answers and takes writes, else 503; it tells nothing more.
  int health() const;

  static constexpr std::size_t kMaxApplyWrites = 500;
  static constexpr std::size_t kMaxWriteIdBytes = 255;
  // Values (scalars, arrays, objects) one request may carry: an apply of
  // 500 writes with a dozen values each holds under 10,000.
  static constexpr std::size_t kMaxValues = 100000;
  static constexpr int kRefusalLinesPerSecond = 3;

 private:
  Reply apply(nlohmann::json& req) const;
  bool key_matches(std::string_view candidate) const;
  void log_refusal(std::string_view peer, std::string_view why) const;

  std::string api_key_;
  Backend& backend_;
  struct LogWindow {
    std::chrono::steady_clock::time_point window{};
    int lines = 0;
    long skipped = 0;
  };
  mutable std::mutex refusal_log_mu_;
  mutable std::unordered_map<std::string, LogWindow> refusal_log_;
};

}  // namespace corvane::cloud
