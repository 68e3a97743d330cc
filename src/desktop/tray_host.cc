// Whether the session shows tray icons. Kept apart from the tray itself: the X11 headers'
// macros (None, Status, Bool) would clash with the program's own names.
#include <gtk/gtk.h>

#include <string>

#include "desktop/tray.h"

// X11 last.
#include <gdk/gdkx.h>

namespace desktop {

namespace {

// A StatusNotifier host: the watcher is on the bus and reports a registered host.
bool statusNotifierHost() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  bool host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return host;
}

// An XEmbed system tray, where AppIndicator falls back to a status icon: a manager owns the
// screen's tray selection.
bool xembedTray() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  std::string selection =
      "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), atom) != 0;
}

}  // namespace

bool Tray::HostPresent() {
  return statusNotifierHost() || xembedTray();
}

}  // namespace desktop
