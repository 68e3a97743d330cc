// A clock for tests: time stands still until Advance moves it, and the signals that fall due
// on the way fire then, carrying their due time.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "nodeproto/clock.h"

namespace nodeproto {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start) {}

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
    }
    return s;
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
  Time now_;
  std::vector<std::pair<Time, Signal>> pending_;
};

}  // namespace nodeproto
