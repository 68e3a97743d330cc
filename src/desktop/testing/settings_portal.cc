/*
 * Serves one setting, the colour scheme, to programs that read it over D-Bus and signals its
 * changes. Reads arrive in onMethodCall on the thread of service_, while Set is called from the
 * test, so scheme_ passes between them under mu_. Set needs a successful Start first, since it
 * emits on the service's connection.
 */
#include "desktop/testing/settings_portal.h"

namespace desktop::testing {

namespace {

constexpr char kPath[] = "/org/freedesktop/portal/desktop";
constexpr char kInterface[] = "org.freedesktop.portal.Settings";

constexpr char kReadXml[] =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    " <method name='Read'>"
    "  <arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "  <arg type='v' direction='out'/>"
    " </method>"
    " <signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
    "</interface></node>";

// Start picks between the two descriptions. With the shorter one GDBus itself refuses ReadOne as
// an unknown method, so a client's fallback to Read can be exercised without any check in the
// handler.
constexpr char kReadOneXml[] =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    " <method name='Read'>"
    "  <arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "  <arg type='v' direction='out'/>"
    " </method>"
    " <method name='ReadOne'>"
    "  <arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "  <arg type='v' direction='out'/>"
    " </method>"
    " <signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
    "</interface></node>";

}  // namespace

bool SettingsPortal::Start() {
  static const GDBusInterfaceVTable vtable = {onMethodCall, nullptr, nullptr, {}};
  return service_.Start("org.freedesktop.portal.Desktop", kPath, read_one_ ? kReadOneXml : kReadXml,
                        &vtable, this);
}

void SettingsPortal::Set(uint32_t scheme) {
  {
    // Stored before the signal goes out, so a client that reads again on SettingChanged gets the
    // new value. The lock ends before the emit.
    std::lock_guard lock(mu_);
    scheme_ = scheme;
  }
  // A null destination broadcasts the signal to every subscriber.
  g_dbus_connection_emit_signal(service_.connection(), nullptr, kPath, kInterface, "SettingChanged",
                                g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                              g_variant_new_uint32(scheme)),
                                nullptr);
}

void SettingsPortal::onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* method, GVariant* params,
                                  GDBusMethodInvocation* call, gpointer self) {
  auto* portal = static_cast<SettingsPortal*>(self);
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  g_variant_get(params, "(&s&s)", &ns, &key);
  if (g_strcmp0(ns, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.portal.Error.NotFound",
                                               "Requested setting not found");
    return;
  }
  uint32_t now;
  {
    std::lock_guard lock(portal->mu_);
    now = portal->scheme_;
  }
  GVariant* value = g_variant_new_uint32(now);
  // The reply's (v) adds one variant for both methods, and Read gets a second here: for scheme 1,
  // ReadOne answers <uint32 1> and Read answers <<uint32 1>>. A client has to unwrap Read's answer
  // twice.
  if (g_strcmp0(method, "Read") == 0) value = g_variant_new_variant(value);
  g_dbus_method_invocation_return_value(call, g_variant_new("(v)", value));
}

}  // namespace desktop::testing
