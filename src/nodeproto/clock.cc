/*
 * Implements a one-shot event on a mutex and condition variable, and a system clock whose timers
 * fire it. Copies of a Signal share one State, so a timer or another thread can fire the copy that
 * someone waits on.
 */
#include "nodeproto/clock.h"

#include <condition_variable>
#include <mutex>

namespace nodeproto {

struct Signal::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Time> firedAt;
  // Keep a real clock's timer alive for as long as someone holds the signal.
  std::optional<base::Context> timer;
  base::DoneRegistration onTimer;
};

Signal::Signal() : state_(std::make_shared<State>()) {}

Signal Signal::AlreadyFired(Time at) {
  Signal s;
  s.Fire(at);
  return s;
}

void Signal::Fire(Time at) const {
  std::lock_guard lock(state_->mu);
  if (state_->firedAt) return;
  state_->firedAt = at;
  state_->cv.notify_all();
}

std::optional<Time> Signal::Fired() const {
  std::lock_guard lock(state_->mu);
  return state_->firedAt;
}

std::optional<Time> Signal::Wait(const base::Context& ctx) const {
  // The callback locks mu before notifying, so the context cannot end unnoticed between the check
  // of the condition and the sleep. If both have happened, the firing time wins.
  auto state = state_;
  // Wake this waiter when the context ends; the registration is dropped before returning.
  base::DoneRegistration reg = ctx.OnDone([state] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->firedAt.has_value() || ctx.Done(); });
  return state->firedAt;
}

Time RealClock::Now() {
  return std::chrono::system_clock::now();
}

Signal RealClock::After(std::chrono::nanoseconds d) {
  Signal s;
  base::Context timer = base::Context::Background().WithTimeout(d);
  // Weak, because the state owns the timer and its registration; a strong pointer here would form
  // a cycle and keep the state alive.
  std::weak_ptr<Signal::State> weak = s.state_;
  base::DoneRegistration reg = timer.OnDone([weak] {
    if (auto state = weak.lock()) Signal(state).Fire(std::chrono::system_clock::now());
  });
  // Locked only after registering, since the callback takes the same mutex through Fire.
  std::lock_guard lock(s.state_->mu);
  s.state_->timer = std::move(timer);
  s.state_->onTimer = std::move(reg);
  return s;
}

}  // namespace nodeproto
