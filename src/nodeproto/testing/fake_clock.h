// A clock for tests: time stands still until Advance moves it, and the signals that fall due
// on the way fire then, carrying their due time. A test can also wait until the code under test
// has asked for a timer, and learn for how long.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "nodeproto/clock.h"

namespace nodeproto {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::hours(24 * 365 * 50))) : now_(start) {}

  Time Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  Signal After(std::chrono::nanoseconds d) override {
    std::lock_guard lock(mu_);
    Signal s;
    Time due = now_ + std::chrono::duration_cast<Time::duration>(d);
    if (due <= now_) {
      s.Fire(now_);
    } else {
      pending_.emplace_back(due, s);
      requests_.push_back(d);
      cv_.notify_all();
    }
    return s;
  }

  // Blocks until the next not yet collected timer request (at most `limit`); its duration.
  std::optional<std::chrono::nanoseconds> NextRequest(
      std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return taken_ < requests_.size(); })) return std::nullopt;
    return requests_[taken_++];
  }

  void Advance(std::chrono::nanoseconds d) {
    std::vector<std::pair<Time, Signal>> due;
    {
      std::lock_guard lock(mu_);
      now_ += std::chrono::duration_cast<Time::duration>(d);
      std::erase_if(pending_, [&](auto& p) {
        if (p.first > now_) return false;
        due.push_back(p);
        return true;
      });
    }
    for (auto& [at, s] : due) s.Fire(at);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Time now_;
  std::vector<std::pair<Time, Signal>> pending_;
  std::vector<std::chrono::nanoseconds> requests_;
  size_t taken_ = 0;
};

}  // namespace nodeproto
