// The HTTP(S) front of corvane-cloud: event-driven, on Boost.Beast and Asio.
//
// One event loop per core (at most 16), each on its own I/O thread, serves
// the connections accepted to it; a connection costs a little memory and no
// thread, so slow or idle sockets cannot starve the others. Once a request
// has fully arrived, a small body is read as JSON on its loop, a refusal is
// answered there, and so is a ping while the store answers it locally (never
// on every loop at once); other SQL work runs on a pool of `Config::threads`
// workers, which write the answer back themselves when the socket takes it.
//
// Each request has deadlines: `idle_timeout_ms` for its first byte (a
// keep-alive connection between requests), `header_timeout_ms` from the first
// byte to the end of its headers, `request_timeout_ms` to the end of its body.
// The key is checked from the headers before any of the body is read, and the
// body is counted as it arrives, chunked or not. Connections beyond
// `max_connections`, or beyond `max_connections_per_peer` from one address
// group (an IPv4 address, an IPv6 /64), are refused at once. Connections
// that have not yet shown a valid key hold at most half the places and wait
// at most `keyless_idle_timeout_ms` for their first byte; when their half is
// full, the oldest of them still waiting for its headers is closed to make
// room, so a flood of silent sockets never locks the terminals out.
//
// start() binds the configured address (port 0 picks a free port) and returns
// at once; stop() (also run by the destructor) stops accepting, lets running
// requests finish for up to 3 s and closes every connection. Any path answers POST; OPTIONS
// answers CORS preflights for the configured origins; a keyless GET (or HEAD)
// of /health answers 200 or 503 with an empty body.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cloud/backend.h"
#include "cloud/config.h"
#include "cloud/handler.h"
#include "common/result.h"

namespace corvane::cloud {

// The group an address is counted in by the per-address cap.
std::string connection_group(std::string_view address);

class CloudServer {
 public:
  static Result<std::unique_ptr<CloudServer>> start(const Config& config, Backend& backend);
  ~CloudServer();

  int port() const { return port_; }
  // For the start-up line: scheme://host:port.
  std::string url() const;
  // False when a statement was still running after the grace time and was
  // left behind: the caller should then end the process without running
  // the backend's destructor.
  bool stop();

  struct Front;

 private:
  CloudServer(const Config& config, Backend& backend);

  Config config_;
  RequestHandler handler_;
  std::shared_ptr<Front> front_;
  int port_ = 0;
};

}  // namespace corvane::cloud
