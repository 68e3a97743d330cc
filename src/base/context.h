// Cancellation as a value. A Context is a shared handle to a cancellation state with an optional
// deadline; children end no later than their parent. Waiting is done on condition variables,
// deadlines fire from one timer thread, so nothing busy-waits.
//
//   auto ctx = base::Context::Background().WithTimeout(20s);
//   ctx.WaitFor(5s);                       // true when ctx ended first
//   auto reg = ctx.OnDone([&] { cv.notify_all(); });
//   if (ctx.Done()) return base::Fail(ctx.Err());
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;

// The two reasons a context ends.
extern const Error& ErrCanceled;          // "context canceled"
extern const Error& ErrDeadlineExceeded;  // "context deadline exceeded"

class Context;

// Keeps a callback registered with Context::OnDone; unregisters it when destroyed. The
// destructor waits if the callback is running on another thread at that moment.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();

  struct State;

 private:
  friend class Context;
  DoneRegistration(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class Context {
 public:
  // A context that never ends by itself.
  static Context Background();

  // A child that ends when this one ends or when it is cancelled itself.
  Context Child() const;
  // A child with a deadline (the earlier of this one's and the given one).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;

  // Ends this context and its descendants with ErrCanceled (or the given error). Idempotent:
  // the first reason stays.
  void Cancel() const;
  void CancelWith(Error reason) const;

  bool Done() const;
  // Why the context ended; only meaningful once Done() is true (ErrCanceled otherwise).
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or the timeout passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until the context ends.
  void Wait() const;

  // Runs `fn` once when the context ends (at once, on this thread, if it already has). The
  // callback must not block for long: it runs on the thread that ends the context.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace base
