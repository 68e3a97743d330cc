// Time as the node runtime sees it: a wall clock that can be replaced in tests, and Signal, a
// one-shot event that carries the time at which it fired.
//
//   nodeproto::Signal s = clock.After(60s);
//   if (auto at = s.Wait(ctx)) { ... fired at *at ... } else { ... ctx ended first ... }
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/context.h"

namespace nodeproto {

using Time = std::chrono::system_clock::time_point;

// A one-shot signal. Copies share one state; the first Fire wins and later ones are ignored.
class Signal {
 public:
  Signal();
  static Signal AlreadyFired(Time at);

  void Fire(Time at) const;
  // The time it fired at, or nullopt while it has not.
  std::optional<Time> Fired() const;
  // Blocks until the signal fires (its time) or `ctx` ends (nullopt), whichever comes first.
  std::optional<Time> Wait(const base::Context& ctx) const;

  struct State;

 private:
  friend class RealClock;
  explicit Signal(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // A signal that fires once, `d` from now, carrying the time.
  virtual Signal After(std::chrono::nanoseconds d) = 0;
};

// The system clock. Its timers run on the program's shared deadline thread, so an abandoned
// signal costs nothing once it is due.
class RealClock final : public Clock {
 public:
  Time Now() override;
  Signal After(std::chrono::nanoseconds d) override;
};

}  // namespace nodeproto
