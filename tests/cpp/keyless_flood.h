// Test support: a keyless connection flood, from many loopback addresses
// (127.0.1.1 and up), as the endpoint tests and its benchmark play it. Each
// address opens `per_address` sockets that never send a byte, then new ones
// keep arriving at `new_per_second`; a socket the endpoint closes is closed
// here too and not reopened before its turn, so the rate stays what it says.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "test_ports.h"

class KeylessFlood {
 public:
  KeylessFlood(int port, int addresses, int per_address, int new_per_second)
      : port_(port), addresses_(addresses), rate_(new_per_second) {
    for (int round = 0; round < per_address; ++round)
      for (int a = 0; a < addresses_; ++a) open_one(a);
    thread_ = std::thread([this] { run(); });
  }
  ~KeylessFlood() { stop(); }
  KeylessFlood(const KeylessFlood&) = delete;
  KeylessFlood& operator=(const KeylessFlood&) = delete;

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  // Sockets opened in all, and those the endpoint closed.
  long opened() const { return opened_; }
  long closed_by_endpoint() const { return closed_; }
  // Connects that failed outright (the endpoint's backlog full).
  long failed() const { return failed_; }

  static std::string address(int i) { return "127.0.1." + std::to_string(1 + i % 250); }

 private:
  void open_one(int a) {
    const int fd = connect_loopback(port_, address(a).c_str());
    if (fd < 0) {
      ++failed_;
      return;
    }
    fds_.push_back(fd);
    ++opened_;
  }

  void run() {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    long made = 0;
    int next_address = 0;
    while (!stop_) {
      // Reap what the endpoint closed (read end sees EOF or a reset).
      std::vector<pollfd> p(fds_.size());
      for (std::size_t i = 0; i < fds_.size(); ++i) p[i] = {fds_[i], POLLIN, 0};
      ::poll(p.data(), p.size(), 0);
      std::vector<int> kept;
      kept.reserve(fds_.size());
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          ::close(fds_[i]);
          ++closed_;
        } else {
          kept.push_back(fds_[i]);
        }
      }
      fds_.swap(kept);
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      const long due = static_cast<long>(elapsed * rate_);
      for (; made < due && !stop_; ++made) open_one(next_address++ % addresses_);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  int port_;
  int addresses_;
  int rate_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<long> opened_{0};
  std::atomic<long> closed_{0};
  std::atomic<long> failed_{0};
  std::thread thread_;
};
