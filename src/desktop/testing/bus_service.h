// A service on the test's session bus for the window tests' stand-ins (a notification daemon,
// a panel's tray host): one object with one interface, served under a well-known name from a
// main loop on a thread of its own, over a connection of its own, as a separate program would.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace desktop::testing {

class BusService {
 public:
  // Registers the first interface of `xml` at `path`, answered through `vtable` (which must
  // outlive the service) with `self` as its user data, and owns `name` on the session bus
  // (DBUS_SESSION_BUS_ADDRESS). False when the name could not be taken.
  bool Start(const char* name, const char* path, const char* xml,
             const GDBusInterfaceVTable* vtable, gpointer self);
  // Gives up the name, as a program that quits; the object stays until destruction.
  void Leave();
  // Quits the loop and waits for its thread.
  ~BusService();

  // The service's own connection, for calls to other programs on the bus; valid once Start
  // has succeeded.
  GDBusConnection* connection() const { return bus_; }

 private:
  void run(const char* name, const char* path, const char* xml, const GDBusInterfaceVTable* vtable,
           gpointer self);
  void settle(int state);

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint owner_ = 0;  // used on the loop's thread only, once started
  std::mutex mu_;
  std::condition_variable cv_;
  int state_ = 0;  // 0 starting, 1 owner, -1 failed; guarded by mu_
};

}  // namespace desktop::testing
