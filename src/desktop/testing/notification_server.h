// A notification server for the window tests: org.freedesktop.Notifications on the test's
// session bus, which notes each toast it is sent (its application icon and hints), as a
// desktop's notification daemon would receive it. None runs on the virtual display.
#pragma once

#include <gio/gio.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/testing/bus_service.h"

namespace desktop::testing {

class NotificationServer {
 public:
  struct Toast {
    std::string app_name, app_icon, summary, body;
    std::map<std::string, std::string> hints;  // the string-valued hints
  };

  // Serves the name on the session bus (DBUS_SESSION_BUS_ADDRESS) until destroyed. False when
  // the name could not be taken.
  bool Start();

  // The toasts received so far.
  std::vector<Toast> Toasts();

 private:
  static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                           gpointer self);

  std::mutex mu_;  // guards toasts_
  std::vector<Toast> toasts_;
  // Last: it ends (and its callbacks with it) before the toasts go.
  BusService service_;
};

}  // namespace desktop::testing
