// The window's light or dark variant follows the system's colour preference live.
//
// Desktops publish that preference through the desktop portal: org.freedesktop.appearance
// color-scheme (0 no preference, 1 prefer dark, 2 prefer light), what GNOME's and KDE's dark
// style set. GTK 3 does not read it; GTK 3 windows follow gtk-application-prefer-dark-theme on
// their settings, and so does WebKitGTK's prefers-color-scheme (with a "-dark" theme name and
// GTK_THEME's ":dark" variant). So the preference, read once and then followed through the
// portal's SettingChanged signal, becomes that setting: the header bar and the page (which
// listens to its media query) change together, without a reload. Without a portal, with no
// preference, or with GTK_THEME forcing a theme, the settings keep what the theme gave them.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <optional>

namespace desktop {

// gtk-application-prefer-dark-theme for a portal color-scheme value; `own` is the settings'
// value before the portal was heard (the user's settings.ini). A value the portal does not
// define counts as no preference.
bool PreferDarkFor(uint32_t scheme, bool own);

// The color-scheme value in a portal answer or signal argument: a uint32 in up to two variants
// (the older Read method wraps its answer once more). Empty for anything else.
std::optional<uint32_t> ColorSchemeValue(GVariant* value);

// Follows the portal's color-scheme into `settings` on the main loop of the thread that made
// it, until it is destroyed.
class SystemColorScheme {
 public:
  explicit SystemColorScheme(GtkSettings* settings);
  ~SystemColorScheme();
  SystemColorScheme(const SystemColorScheme&) = delete;
  SystemColorScheme& operator=(const SystemColorScheme&) = delete;

 private:
  static void onBus(GObject*, GAsyncResult* result, gpointer self);
  static void onReadOne(GObject* bus, GAsyncResult* result, gpointer self);
  static void onRead(GObject* bus, GAsyncResult* result, gpointer self);
  static void answered(GObject* bus, GAsyncResult* result, gpointer self, bool one);
  static void onChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer self);
  void read(const char* method);
  void apply(uint32_t scheme);

  GtkSettings* settings_;
  bool own_ = false;
  GCancellable* cancel_;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
};

}  // namespace desktop
