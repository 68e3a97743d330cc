// The desktop portal's settings for the window tests: org.freedesktop.portal.Settings on the
// test's session bus, holding org.freedesktop.appearance color-scheme, as GNOME's or KDE's
// portal serves it, and telling its changes with SettingChanged. None runs on the virtual
// display.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <mutex>

#include "desktop/testing/bus_service.h"

namespace desktop::testing {

class SettingsPortal {
 public:
  // `read_one`: the portal of version 2 and later, with ReadOne; without it only the older
  // Read, which wraps its answer in one more variant.
  explicit SettingsPortal(uint32_t scheme, bool read_one = true)
      : scheme_(scheme), read_one_(read_one) {}
  // Serves the portal's name on the session bus (DBUS_SESSION_BUS_ADDRESS) until destroyed.
  // False when the name could not be taken.
  bool Start();

  // Changes the preference and signals it, as the desktop does when the user switches it.
  void Set(uint32_t scheme);

 private:
  static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                           gpointer self);

  std::mutex mu_;  // guards scheme_, which the service's thread reads
  uint32_t scheme_;
  const bool read_one_;
  BusService service_;  // last: it stops before the fields its calls read go
};

}  // namespace desktop::testing
