#include "base/context.h"

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace base {

const Error& ErrCanceled = Error::Sentinel("context canceled");
const Error& ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

// Shared by the registration and the context's callback list, so either may go first. The mutex
// guards all the fields, and runner has a meaning only while running is true.
struct DoneRegistration::State {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> fn;
  bool running = false;
  bool dropped = false;
  std::thread::id runner;
};

struct Context::State {
  // An entry of the deadline thread's queue.
  struct TimerEntry {
    std::weak_ptr<State> weak;
    State* raw;  // valid while the entry is queued: ~State takes it out first
  };
  using TimerQueue = std::multimap<Clock::time_point, TimerEntry>;

  ~State();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::shared_ptr<DoneRegistration::State>> callbacks;
  std::shared_ptr<State> parent;  // keeps the chain alive for the child's lifetime
  // Its entry in the deadline thread's queue, guarded by that thread's mutex. A context that
  // ends or goes away leaves the queue at once: an entry kept until its deadline would keep
  // the context's memory (and the deadlines of every short-lived context made per connection
  // or per keyring call) for minutes.
  std::optional<TimerQueue::iterator> timerEntry;
  std::atomic<bool> queued{false};  // whether it ever had an entry (spares the others the mutex)
};

namespace {

using TimerEntry = Context::State::TimerEntry;
using TimerQueue = Context::State::TimerQueue;

void cancelState(const std::shared_ptr<Context::State>& s, const Error& reason);

// One thread that ends contexts at their deadlines. It is started on first use and lives for
// the rest of the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: outlives all contexts
    return *timer;
  }

  void Add(Clock::time_point when, const std::shared_ptr<Context::State>& s) {
    std::lock_guard lock(mu_);
    if (s->timerEntry) queue_.erase(*s->timerEntry);
    s->timerEntry = queue_.emplace(when, TimerEntry{s, s.get()});
    s->queued = true;
    cv_.notify_one();
  }

  void Remove(Context::State* s) {
    if (!s->queued) return;
    std::lock_guard lock(mu_);
    if (!s->timerEntry) return;
    queue_.erase(*s->timerEntry);
    s->timerEntry.reset();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::now() < first->first) {
        // A copy: the entry may leave the queue while this waits.
        Clock::time_point due = first->first;
        cv_.wait_until(lock, due);
        continue;
      }
      first->second.raw->timerEntry.reset();
      std::shared_ptr<Context::State> s = first->second.weak.lock();
      queue_.erase(first);
      lock.unlock();
      if (s) cancelState(s, ErrDeadlineExceeded);
      s.reset();  // may destroy the state, which takes mu_
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  TimerQueue queue_;
};

void runCallback(const std::shared_ptr<DoneRegistration::State>& cb) {
  std::function<void()> fn;
  {
    std::lock_guard lock(cb->mu);
    if (cb->dropped || !cb->fn) return;
    // Moving the function out under the lock makes it run at most once.
    fn = std::move(cb->fn);
    cb->running = true;
    cb->runner = std::this_thread::get_id();
  }
  fn();
  std::lock_guard lock(cb->mu);
  cb->running = false;
  cb->cv.notify_all();
}

void cancelState(const std::shared_ptr<Context::State>& s, const Error& reason) {
  std::vector<std::weak_ptr<Context::State>> children;
  std::vector<std::shared_ptr<DoneRegistration::State>> callbacks;
  {
    std::lock_guard lock(s->mu);
    if (s->done) return;
    s->done = true;
    s->err = reason;
    children.swap(s->children);
    callbacks.swap(s->callbacks);
    s->cv.notify_all();
  }
  if (s->queued) DeadlineTimer::Get().Remove(s.get());
  for (auto& cb : callbacks) runCallback(cb);
  for (auto& w : children) {
    if (auto c = w.lock()) cancelState(c, reason);
  }
}

}  // namespace

Context::State::~State() {
  if (queued) DeadlineTimer::Get().Remove(this);
}

DoneRegistration::DoneRegistration(DoneRegistration&& o) noexcept : state_(std::move(o.state_)) {}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    // The old registration moves into a local, whose destructor unregisters it at the end of this
    // block and may wait for its callback.
    DoneRegistration old(std::move(*this));
    state_ = std::move(o.state_);
  }
  return *this;
}

// Because this can wait for the callback, the caller must not hold a lock that the callback needs.
DoneRegistration::~DoneRegistration() {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  state_->dropped = true;
  state_->fn = nullptr;
  // A callback running on another thread must finish before its captures go away; one running
  // on this very thread (a callback dropping its own registration) cannot be waited for.
  if (state_->running && state_->runner == std::this_thread::get_id()) return;
  state_->cv.wait(lock, [&] { return !state_->running; });
}

Context Context::Background() {
  return Context(std::make_shared<State>());
}

Context Context::Child() const {
  auto c = std::make_shared<State>();
  c->parent = state_;
  std::optional<Error> parentErr;
  {
    std::lock_guard lock(state_->mu);
    c->deadline = state_->deadline;
    if (state_->done) {
      parentErr = state_->err;
    } else {
      state_->children.push_back(c);
      // Drop links to children that are gone, so a long-lived parent does not grow.
      if (state_->children.size() > 64 && (state_->children.size() & 63) == 0) {
        std::erase_if(state_->children, [](auto& w) { return w.expired(); });
      }
    }
  }
  if (parentErr) {
    // No lock is needed: a child of an ended parent was not added to its list, so no other thread
    // knows the state yet.
    c->done = true;
    c->err = parentErr;
  }
  return Context(std::move(c));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context child = Child();
  bool expired = false;
  {
    std::lock_guard lock(child.state_->mu);
    if (!child.state_->deadline || deadline < *child.state_->deadline) {
      child.state_->deadline = deadline;
    }
    // A deadline already reached ends the child before it is returned, without the timer.
    // Otherwise the deadline does not change after this block, so it is read below without the
    // lock.
    expired = Clock::now() >= *child.state_->deadline;
  }
  if (expired) {
    cancelState(child.state_, ErrDeadlineExceeded);
  } else {
    DeadlineTimer::Get().Add(*child.state_->deadline, child.state_);
  }
  return child;
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

void Context::Cancel() const {
  cancelState(state_, ErrCanceled);
}
void Context::CancelWith(Error reason) const {
  cancelState(state_, reason);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

Error Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err ? *state_->err : ErrCanceled;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->done; });
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  auto cb = std::make_shared<DoneRegistration::State>();
  cb->fn = std::move(fn);
  bool already = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->done) {
      already = true;
    } else {
      auto& cbs = state_->callbacks;
      // Dropped entries are swept when the list holds a multiple of 64, here 64, 128 and so on,
      // which spreads the cost of the scan over many registrations.
      if (cbs.size() >= 64 && (cbs.size() & 63) == 0) {
        std::erase_if(cbs, [](auto& c) {
          std::lock_guard l(c->mu);
          return c->dropped;
        });
      }
      cbs.push_back(cb);
    }
  }
  if (already) runCallback(cb);
  return DoneRegistration(cb);
}

}  // namespace base
