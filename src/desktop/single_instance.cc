#include "desktop/single_instance.h"

#include "base/log.h"

namespace desktop {

namespace {

constexpr char kIntrospection[] =
    "<node>"
    " <interface name='org.freedesktop.Application'>"
    "  <method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    " </interface>"
    "</node>";

constexpr int kCallTimeoutMs = 5000;
// How long a relaunched program waits for the program it replaces to quit. After that it runs
// anyway: an old program that hangs must not keep the new one from starting.
constexpr guint kRelaunchWaitMs = 60000;

// RequestName flags.
constexpr guint32 kQueue = 0;
constexpr guint32 kDoNotQueue = 4;

GDBusNodeInfo* interfaceInfo() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// RequestName: 1 primary owner, 2 in the queue, 3 exists (not queued), 4 already owner.
guint32 requestName(GDBusConnection* bus, guint32 flags) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kInstanceBusName, flags), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &err);
  if (!reply) {
    base::log::Logf("single instance: request name: {}", err->message);
    g_error_free(err);
    return 0;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result;
}

// The platform data of org.freedesktop.Application: the token under both names that desktops
// use, "activation-token" (Wayland's xdg-activation) and "desktop-startup-id" (X11).
GVariant* platformData(const std::string& token) {
  GVariantBuilder data;
  g_variant_builder_init(&data, G_VARIANT_TYPE("a{sv}"));
  if (!token.empty()) {
    g_variant_builder_add(&data, "{sv}", "activation-token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&data, "{sv}", "desktop-startup-id", g_variant_new_string(token.c_str()));
  }
  return g_variant_builder_end(&data);
}

// The token of an activation's platform data; empty when there is none.
std::string tokenOf(GVariant* params) {
  GVariant* data = nullptr;
  g_variant_get(params, "(@a{sv})", &data);
  std::string token;
  for (const char* key : {"activation-token", "desktop-startup-id"}) {
    const gchar* value = nullptr;
    if (g_variant_lookup(data, key, "&s", &value) && value && *value) {
      token = value;
      break;
    }
  }
  g_variant_unref(data);
  return token;
}

bool activateRunning(GDBusConnection* bus, const std::string& token) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kInstanceBusName, kInstanceObjectPath, "org.freedesktop.Application", "Activate",
      g_variant_new("(@a{sv})", platformData(token)), nullptr, G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &err);
  if (!reply) {
    base::log::Logf("single instance: activate the running program: {}", err->message);
    g_error_free(err);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// Queues for the name and waits until it is ours (NameAcquired) or the wait runs out.
void waitForName(GDBusConnection* bus) {
  struct Wait {
    GMainLoop* loop;
    bool acquired = false;
  } wait{g_main_loop_new(nullptr, FALSE)};
  auto onAcquired = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant*, gpointer data) {
    auto* w = static_cast<Wait*>(data);
    w->acquired = true;
    g_main_loop_quit(w->loop);
  };
  // Subscribed before the request, so an owner quitting in between is not missed.
  guint subscription = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameAcquired", "/org/freedesktop/DBus",
      kInstanceBusName, G_DBUS_SIGNAL_FLAGS_NONE, onAcquired, &wait, nullptr);
  guint32 result = requestName(bus, kQueue);
  if (result == 2) {
    base::log::Logf("single instance: waiting for the previous program to quit");
    guint timer = g_timeout_add(
        kRelaunchWaitMs,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        wait.loop);
    g_main_loop_run(wait.loop);  // until NameAcquired or the timer
    if (wait.acquired)
      g_source_remove(timer);
    else
      base::log::Logf("single instance: the previous program is still running; starting anyway");
  }
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_main_loop_unref(wait.loop);
}

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::Claim(const std::string& activation_token) {
  std::unique_ptr<SingleInstance> self(new SingleInstance);
  GError* err = nullptr;
  self->bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!self->bus_) {
    base::log::Logf("single instance: no session bus ({}); running on its own", err->message);
    g_error_free(err);
    return self;
  }
  if (gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    self->bus_address_ = address;
    g_free(address);
  }
  // The object first, so that a start racing this one finds it as soon as the name is ours.
  static const GDBusInterfaceVTable vtable = {onMethodCall, nullptr, nullptr, {}};
  self->registration_ = g_dbus_connection_register_object(self->bus_, kInstanceObjectPath,
                                                          interfaceInfo()->interfaces[0], &vtable,
                                                          self.get(), nullptr, nullptr);
  if (g_getenv(kRelaunchedEnv)) {
    waitForName(self->bus_);
    return self;
  }
  guint32 result = requestName(self->bus_, kDoNotQueue);
  // A running program that cannot be reached is treated as gone: better two windows than none.
  if (result == 3 && activateRunning(self->bus_, activation_token)) self->role_ = Role::Secondary;
  return self;
}

bool SingleInstance::ActivateAt(const std::string& address, const std::string& activation_token) {
  if (!address.starts_with("unix:")) return false;
  GError* err = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!bus) {
    base::log::Logf("single instance: the running program's bus: {}", err->message);
    g_error_free(err);
    return false;
  }
  bool shown = activateRunning(bus, activation_token);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return shown;
}

SingleInstance::~SingleInstance() {
  if (!bus_) return;
  if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
  g_object_unref(bus_);
}

void SingleInstance::onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* method, GVariant* params,
                                  GDBusMethodInvocation* invocation, gpointer self) {
  auto* instance = static_cast<SingleInstance*>(self);
  if (g_strcmp0(method, "Activate") == 0 && instance->on_activate_)
    instance->on_activate_(tokenOf(params));
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace desktop
