/*
 * Reads the desktop's colour preference over D-Bus and writes it into GTK's dark-theme setting.
 * Construction remembers the setting's starting value and requests the session bus; onBus then
 * subscribes to changes and sends the first read, and answered unpacks the reply or retries with
 * the older method. Replies and signals both pass through ColorSchemeValue into apply, which
 * decides with PreferDarkFor. The asynchronous calls share one cancellable, and their callbacks
 * use `self` only once cancellation is ruled out, since the object may be gone by then.
 */
#include "desktop/web_window_theme.h"

#include <cstdlib>
#include <cstring>

#include "base/log.h"

namespace desktop {

namespace {

constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettings[] = "org.freedesktop.portal.Settings";
constexpr char kNamespace[] = "org.freedesktop.appearance";
constexpr char kKey[] = "color-scheme";
constexpr char kPreferDark[] = "gtk-application-prefer-dark-theme";

}  // namespace

bool PreferDarkFor(uint32_t scheme, bool own) {
  switch (scheme) {
    case 1:
      return true;
    case 2:
      return false;
    // No preference (0) lands here too, so a desktop that goes from 1 back to 0 gets the starting
    // value back.
    default:
      return own;
  }
}

// Holds one reference to the current layer and swaps it for the inner one on each pass. The
// callers' "v" format has already opened one variant, so a plain uint32 from ReadOne needs no pass
// here and Read's extra wrapping needs one.
std::optional<uint32_t> ColorSchemeValue(GVariant* value) {
  GVariant* v = value ? g_variant_ref(value) : nullptr;
  for (int unwrapped = 0; v && unwrapped < 2 && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT);
       ++unwrapped) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  std::optional<uint32_t> found;
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) found = g_variant_get_uint32(v);
  if (v) g_variant_unref(v);
  return found;
}

SystemColorScheme::SystemColorScheme(GtkSettings* settings)
    : settings_(settings), cancel_(g_cancellable_new()) {
  // GTK_THEME forces the theme and its variant; GTK then ignores the setting, and a page made
  // dark by it would stand under a light header bar.
  const char* forced = std::getenv("GTK_THEME");
  // With settings_ null no bus request starts, so apply never runs without settings and the
  // destructor has only cancel_ to release.
  if (!settings_ || (forced && *forced)) {
    settings_ = nullptr;
    return;
  }
  g_object_ref(settings_);
  gboolean own = FALSE;
  // Read before any portal value is applied, because later the property may hold what apply wrote.
  // GTK stores a gboolean, which is wider than bool, hence the local.
  g_object_get(settings_, kPreferDark, &own, nullptr);
  own_ = own;
  g_bus_get(G_BUS_TYPE_SESSION, cancel_, onBus, this);
}

SystemColorScheme::~SystemColorScheme() {
  // Cancelled calls still answer, later, with G_IO_ERROR_CANCELLED: they never touch `this`.
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  if (bus_) {
    // cancel_ does not cover the signal subscription, which holds a raw `this` and has to be
    // removed by its id.
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
  if (settings_) g_object_unref(settings_);
}

void SystemColorScheme::onBus(GObject*, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) {
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      base::log::Logf("window theme: no session bus ({}); the GTK theme decides", error->message);
    g_error_free(error);
    return;
  }
  auto* s = static_cast<SystemColorScheme*>(self);
  s->bus_ = bus;
  // Subscribed before the first read, so that no change falls between the two.
  s->subscription_ = g_dbus_connection_signal_subscribe(bus, kPortal, kSettings, "SettingChanged",
                                                        kPath, kNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
                                                        onChanged, s, nullptr);
  s->read("ReadOne");
}

// ReadOne first; a portal older than version 2 knows only Read.
void SystemColorScheme::read(const char* method) {
  const bool one = std::strcmp(method, "ReadOne") == 0;
  // The expected reply type turns any other shape into an error, so answered can unpack "(v)"
  // without a check.
  g_dbus_connection_call(bus_, kPortal, kPath, kSettings, method,
                         g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, cancel_, one ? onReadOne : onRead, this);
}

void SystemColorScheme::onReadOne(GObject* bus, GAsyncResult* result, gpointer self) {
  answered(bus, result, self, true);
}

void SystemColorScheme::onRead(GObject* bus, GAsyncResult* result, gpointer self) {
  answered(bus, result, self, false);
}

void SystemColorScheme::answered(GObject* bus, GAsyncResult* result, gpointer self, bool one) {
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (!answer) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    const bool unknown = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
    // Only ReadOne may retry: a failed Read arrives with `one` false and ends in the log, so this
    // cannot loop.
    if (!cancelled && one && unknown) {
      static_cast<SystemColorScheme*>(self)->read("Read");
    } else if (!cancelled) {
      // No portal (or none with this setting): the GTK theme decides, as it did.
      base::log::Logf("window theme: the desktop's colour preference is not readable ({})",
                      error->message);
    }
    g_error_free(error);
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(answer, "(v)", &value);
  if (auto scheme = ColorSchemeValue(value)) static_cast<SystemColorScheme*>(self)->apply(*scheme);
  g_variant_unref(value);
  g_variant_unref(answer);
}

void SystemColorScheme::onChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar*, GVariant* parameters, gpointer self) {
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  // `ns` and `key` point into `parameters`; only `value` is a new reference to release.
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  if (std::strcmp(ns, kNamespace) == 0 && std::strcmp(key, kKey) == 0) {
    if (auto scheme = ColorSchemeValue(value))
      static_cast<SystemColorScheme*>(self)->apply(*scheme);
  }
  g_variant_unref(value);
}

void SystemColorScheme::apply(uint32_t scheme) {
  gboolean now = FALSE;
  g_object_get(settings_, kPreferDark, &now, nullptr);
  const gboolean want = PreferDarkFor(scheme, own_) ? TRUE : FALSE;
  // A repeated preference stops here, without another write or log line.
  if (now == want) return;
  g_object_set(settings_, kPreferDark, want, nullptr);
  g_object_get(settings_, kPreferDark, &now, nullptr);
  base::log::Logf("window theme: color-scheme {}, GTK's {} variant", scheme,
                  now ? "dark" : "light");
}

}  // namespace desktop
