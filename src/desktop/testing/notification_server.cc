#include "desktop/testing/notification_server.h"

namespace desktop::testing {

namespace {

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
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return state_ != 0; });
  return state_ == 1;
}

void NotificationServer::run() {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  loop_ = g_main_loop_new(context, FALSE);
  GDBusConnection* bus = nullptr;
  if (gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
  }
  guint owner = 0;
  if (bus) {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kServerXml, nullptr);
    static const GDBusInterfaceVTable vtable = {onMethodCall, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    owner = g_bus_own_name_on_connection(
        bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          auto* server = static_cast<NotificationServer*>(self);
          std::lock_guard lock(server->mu_);
          server->state_ = 1;
          server->cv_.notify_all();
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
          auto* server = static_cast<NotificationServer*>(self);
          std::lock_guard lock(server->mu_);
          if (server->state_ == 0) server->state_ = -1;
          server->cv_.notify_all();
        },
        this, nullptr);
  } else {
    std::lock_guard lock(mu_);
    state_ = -1;
    cv_.notify_all();
  }
  g_main_loop_run(loop_);
  if (owner) g_bus_unown_name(owner);
  if (bus) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

NotificationServer::~NotificationServer() {
  if (!thread_.joinable()) return;
  if (loop_) g_main_loop_quit(loop_);
  thread_.join();
}

std::vector<NotificationServer::Toast> NotificationServer::Toasts() {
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
    g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions,
                  &hints, &timeout);
    Toast toast{app, icon, summary, body, {}};
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_loop(hints, "{&sv}", &key, &value))
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        toast.hints[key] = g_variant_get_string(value, nullptr);
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    guint32 id = 0;
    {
      std::lock_guard lock(server->mu_);
      server->toasts_.push_back(std::move(toast));
      id = static_cast<guint32>(server->toasts_.size());
    }
    g_dbus_method_invocation_return_value(call, g_variant_new("(u)", id));
  } else {
    g_dbus_method_invocation_return_value(call, nullptr);
  }
}

}  // namespace desktop::testing
