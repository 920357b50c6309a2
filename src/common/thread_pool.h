// A fixed pool of worker threads running posted jobs in FIFO order.
//
// Owns its threads and the queued jobs. post() may be called from any
// thread, and from a job; jobs must not throw (an escaping exception ends the
// process). stop() (or the destructor), called on a thread that is not one of
// the workers, finishes the queued jobs and joins the workers. A stop with a
// give-up time returns false when a job was still running then: those
// workers are detached and still use the pool, so its owner must then keep
// the pool alive until the process exits (a job that no deadline reaches
// cannot be waited for forever). Nothing else fails.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {

class ThreadPool {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ThreadPool(unsigned threads) {
    if (threads == 0) threads = 1;
    workers_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
  }
  ~ThreadPool() { stop(); }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // A job posted while a stop drains the queue still runs if a worker is
  // left to take it.
  void post(std::function<void()> job) {
    assert(job);
    {
      std::lock_guard<std::mutex> l(m_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

  // Waits for the queue to drain and every worker to end; true when they did.
  // Called again (or by the destructor) after a stop it returns the first
  // answer. Never from one of the pool's own jobs.
  bool stop() { return stop(Clock::time_point::max()); }
  bool stop(Clock::time_point give_up) {
    std::unique_lock<std::mutex> l(m_);
    if (stopped_) return joined_;
    stop_ = true;
    cv_.notify_all();
    const std::size_t n = workers_.size();
    bool all = true;
    if (give_up == Clock::time_point::max())
      exited_cv_.wait(l, [&] { return exited_ == n; });
    else
      all = exited_cv_.wait_until(l, give_up, [&] { return exited_ == n; });
    stopped_ = true;
    joined_ = all;
    l.unlock();
    for (auto& t : workers_) {
      assert(t.get_id() != std::this_thread::get_id());
      if (all)
        t.join();
      else
        t.detach();
    }
    workers_.clear();
    return all;
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [this] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) {
          ++exited_;
          exited_cv_.notify_all();
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable exited_cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
  std::size_t exited_ = 0;
  bool stop_ = false;
  bool stopped_ = false;
  bool joined_ = false;
};

}  // namespace corvane
