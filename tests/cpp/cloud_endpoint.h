// An endpoint in this process, on an ephemeral loopback port over one
// database, for the suites that speak its protocol over real HTTP. A part
// that cannot start is a test failure, and leaves `server` (and `client`)
// empty for the test to assert on.
#pragma once

#include <gtest/gtest.h>

#include <httplib.h>

#include <memory>
#include <string>

#include "cloud/backend.h"
#include "cloud/config.h"
#include "cloud/server.h"

namespace corvane::test {

struct InProcessEndpoint {
  std::unique_ptr<cloud::Backend> backend;
  std::unique_ptr<cloud::CloudServer> server;
  std::unique_ptr<httplib::Client> client;

  InProcessEndpoint(const std::string& database, const std::string& key, cloud::Config cfg = {},
                    cloud::BackendOptions options = {}) {
    cfg.api_key = key;
    cfg.listen_port = 0;
    auto b = cloud::open_backend(database, options);
    if (!b) {
      ADD_FAILURE() << b.error();
      return;
    }
    backend = std::move(*b);
    auto s = cloud::CloudServer::start(cfg, *backend);
    if (!s) {
      ADD_FAILURE() << s.error();
      return;
    }
    server = std::move(*s);
    client = new_client();
  }
  // The client first: its connection must not outlive the server, nor the
  // server the backend it runs statements on.
  ~InProcessEndpoint() {
    client.reset();
    server.reset();
    backend.reset();
  }
  InProcessEndpoint(const InProcessEndpoint&) = delete;
  InProcessEndpoint& operator=(const InProcessEndpoint&) = delete;

  httplib::Client& http() { return *client; }

  // A client of its own, for a thread or a second connection.
  std::unique_ptr<httplib::Client> new_client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    c->set_read_timeout(30);
    return c;
  }
};

}  // namespace corvane::test
