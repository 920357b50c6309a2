// The HTTP(S) front of corvane-cloud on cpp-httplib.
//
// start() binds the configured address (port 0 picks a free port), starts
// the request threads and returns at once; stop() (also run by the
// destructor) stops accepting, waits for running requests and joins. Any path
// answers POST; OPTIONS answers CORS preflights for the configured origins.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "cloud/backend.h"
#include "cloud/config.h"
#include "cloud/handler.h"
#include "common/result.h"

namespace httplib {
class Server;
}

namespace corvane::cloud {

class CloudServer {
 public:
  static Result<std::unique_ptr<CloudServer>> start(const Config& config, Backend& backend);
  ~CloudServer();

  int port() const { return port_; }
  // For the start-up line: scheme://host:port.
  std::string url() const;
  void stop();

 private:
  CloudServer(const Config& config, Backend& backend);

  Config config_;
  RequestHandler handler_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace corvane::cloud
