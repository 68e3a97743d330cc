// Hands work to the GTK main thread and waits for it. GTK objects may be touched only there;
// the tray, bridge calls and services run elsewhere and come through here.
#pragma once

#include <functional>
#include <mutex>
#include <thread>

namespace desktop {

class UiThread {
 public:
  // Marks the calling thread's main loop as running; work handed over from now on runs there.
  void Start();
  // Ends the hand-over: work queued before runs now, later work is refused. Call on the main
  // thread after its loop has returned.
  void Stop();

  // Runs fn on the main thread and waits for it (directly when already there). False when the
  // main loop is not running and this is another thread, in which case fn does not run.
  bool Invoke(std::function<void()> fn);

 private:
  const std::thread::id main_ = std::this_thread::get_id();  // made on the main thread
  std::mutex mu_;
  bool running_ = false;
};

}  // namespace desktop
