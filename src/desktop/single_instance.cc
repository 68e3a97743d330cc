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

GDBusNodeInfo* interfaceInfo() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// RequestName with DO_NOT_QUEUE: 1 primary owner, 3 exists, 4 already owner.
guint32 requestName(GDBusConnection* bus) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kInstanceBusName, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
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

bool activateRunning(GDBusConnection* bus) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kInstanceBusName, kInstanceObjectPath, "org.freedesktop.Application", "Activate",
      g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
  if (!reply) {
    base::log::Logf("single instance: activate the running program: {}", err->message);
    g_error_free(err);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::Claim() {
  std::unique_ptr<SingleInstance> self(new SingleInstance);
  GError* err = nullptr;
  self->bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!self->bus_) {
    base::log::Logf("single instance: no session bus ({}); running on its own", err->message);
    g_error_free(err);
    return self;
  }
  // The object first, so that a start racing this one finds it as soon as the name is ours.
  static const GDBusInterfaceVTable vtable = {onMethodCall, nullptr, nullptr, {}};
  self->registration_ = g_dbus_connection_register_object(self->bus_, kInstanceObjectPath,
                                                          interfaceInfo()->interfaces[0], &vtable,
                                                          self.get(), nullptr, nullptr);
  guint32 result = requestName(self->bus_);
  // A running program that cannot be reached is treated as gone: better two windows than none.
  if (result == 3 && activateRunning(self->bus_)) self->role_ = Role::Secondary;
  return self;
}

SingleInstance::~SingleInstance() {
  if (!bus_) return;
  if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
  g_object_unref(bus_);
}

void SingleInstance::onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                                  gpointer self) {
  auto* instance = static_cast<SingleInstance*>(self);
  if (g_strcmp0(method, "Activate") == 0 && instance->on_activate_) instance->on_activate_();
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace desktop
