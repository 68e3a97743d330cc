/*
 * Passes a function to the default GLib main context and blocks the caller until it has run.
 * Invoke checks the flag and queues under the lock with which Stop clears it, so no task can slip
 * in behind Stop's final drain.
 */
#include "desktop/ui_thread.h"

#include <glib.h>

#include <future>

namespace desktop {

namespace {

struct Task {
  std::function<void()> fn;
  std::promise<void> done;
};

gboolean runTask(gpointer data) {
  auto* task = static_cast<Task*>(data);
  task->fn();
  task->done.set_value();
  return G_SOURCE_REMOVE;
}

}  // namespace

void UiThread::Start() {
  std::lock_guard lock(mu_);
  running_ = true;
}

void UiThread::Stop() {
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  // Whatever was queued before the flag fell still runs, so no caller waits for ever.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

bool UiThread::Invoke(std::function<void()> fn) {
  // Waiting here would block the very loop that has to run the task.
  if (std::this_thread::get_id() == main_) {
    fn();
    return true;
  }
  Task task{std::move(fn), {}};
  auto done = task.done.get_future();
  {
    std::lock_guard lock(mu_);
    if (!running_) return false;
    g_main_context_invoke(nullptr, runTask, &task);
  }
  done.wait();
  return true;
}

}  // namespace desktop
