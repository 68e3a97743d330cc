// A tray host for the window test: the StatusNotifierWatcher of a desktop panel on the test's
// session bus, which notes the item that registers and can click it (secondary activation),
// as a panel does. No panel can run on the virtual display, so this stands in for one.
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <vector>

#include "desktop/testing/bus_service.h"

namespace desktop::testing {

class TrayHost {
 public:
  // Serves the watcher on the session bus (DBUS_SESSION_BUS_ADDRESS) until destroyed or
  // Leave. False when the name could not be taken.
  bool Start();
  // Gives up the watcher's name, as a panel that quits.
  void Leave();

  // Whether an item has registered.
  bool HasItem();
  // Clicks the registered item (its SecondaryActivate). False when the call fails.
  bool Activate();

  // One entry of the item's menu as a panel reads it over com.canonical.dbusmenu.
  struct MenuEntry {
    int id = -1;
    std::string label;
    bool enabled = true;   // "enabled", true when absent
    int toggleState = -1;  // "toggle-state": 1 checked, 0 unchecked, -1 not a check item
  };
  // The entries of the item's menu (its Menu object's GetLayout), empty when it cannot be read.
  std::vector<MenuEntry> Menu();
  // Clicks a menu entry as a panel does (Event "clicked"). False when the call fails.
  bool ClickMenu(int id);

 private:
  static void onMethodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                           const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                           gpointer self);
  static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError**, gpointer self);

  std::mutex mu_;  // guards item_bus_ and item_path_
  std::string item_bus_, item_path_;
  // Last: it ends (and its callbacks with it) before the item's names go.
  BusService service_;
};

}  // namespace desktop::testing
