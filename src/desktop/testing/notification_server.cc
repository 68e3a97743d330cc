/*
 * Answers the notification calls of a program under test and records each Notify as a Toast. Start
 * hands the interface and onMethodCall to service_, whose thread then runs the handler, while the
 * test reads the results through Toasts; mu_ guards the list the two threads share.
 */
#include "desktop/testing/notification_server.h"

namespace desktop::testing {

namespace {

// GDBus checks incoming calls against this description and refuses unknown methods or wrong
// argument types before the handler runs, so the format strings in onMethodCall must match these
// signatures.
constexpr char kServerXml[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    " <method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    " <method name='Notify'>"
    "  <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "  <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "  <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "  <arg type='u' direction='out'/>"
    " </method>"
    " <method name='CloseNotification'><arg type='u' direction='in'/></method>"
    " <method name='GetServerInformation'>"
    "  <arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "  <arg type='s' direction='out'/><arg type='s' direction='out'/>"
    " </method>"
    "</interface></node>";

}  // namespace

bool NotificationServer::Start() {
  static const GDBusInterfaceVTable vtable = {onMethodCall, nullptr, nullptr, {}};
  return service_.Start("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                        kServerXml, &vtable, this);
}

std::vector<NotificationServer::Toast> NotificationServer::Toasts() {
  // The caller gets a copy, which later notifications do not change.
  std::lock_guard lock(mu_);
  return toasts_;
}

void NotificationServer::onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar* method, GVariant* params,
                                      GDBusMethodInvocation* call, gpointer self) {
  auto* server = static_cast<NotificationServer*>(self);
  if (g_strcmp0(method, "GetCapabilities") == 0) {
    const gchar* caps[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
  } else if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "test", "dz", "1", "1.2"));
  } else if (g_strcmp0(method, "Notify") == 0) {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariantIter* actions = nullptr;
    GVariantIter* hints = nullptr;
    // The & formats borrow their strings from params, and Toast copies them; the two iterators are
    // allocated here and must be freed.
    g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions,
                  &hints, &timeout);
    Toast toast{app, icon, summary, body, {}};
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // The loop call releases the previous value on each pass, so the body must not unref it; hints
    // of other types, such as a byte urgency, are skipped.
    while (g_variant_iter_loop(hints, "{&sv}", &key, &value))
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        toast.hints[key] = g_variant_get_string(value, nullptr);
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    guint32 id = 0;
    {
      std::lock_guard lock(server->mu_);
      server->toasts_.push_back(std::move(toast));
      // The id is the list's size after the append, so the first toast gets 1 and toast n sits at
      // index n - 1. It is taken under the lock to match its own entry.
      id = static_cast<guint32>(server->toasts_.size());
    }
    g_dbus_method_invocation_return_value(call, g_variant_new("(u)", id));
  } else {
    // CloseNotification ends here with an empty reply; the toast stays recorded.
    g_dbus_method_invocation_return_value(call, nullptr);
  }
}

}  // namespace desktop::testing
