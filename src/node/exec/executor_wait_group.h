// A counter of outstanding tasks that another task can wait on, with a bound: the executor's
// stop-all waits for the waiting tasks of stopped workers, but never longer than its limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace node {

class WaitGroup {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++count_;
  }

  void Done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }

  // True when the count reached zero within `timeout`.
  bool WaitFor(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_ == 0; });
  }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace node
