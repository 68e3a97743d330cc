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
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return state_ != 0; });
  return state_ == 1;
}

void SettingsPortal::run() {
  context_ = g_main_context_new();
  g_main_context_push_thread_default(context_);
  loop_ = g_main_loop_new(context_, FALSE);
  if (gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
  }
  guint owner = 0;
  GDBusNodeInfo* info = nullptr;
  if (bus_) {
    info = g_dbus_node_info_new_for_xml(read_one_ ? kReadOneXml : kReadXml, nullptr);
    static const GDBusInterfaceVTable vtable = {onMethodCall, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, kPath, info->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    owner = g_bus_own_name_on_connection(
        bus_, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          auto* portal = static_cast<SettingsPortal*>(self);
          std::lock_guard lock(portal->mu_);
          portal->state_ = 1;
          portal->cv_.notify_all();
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
          auto* portal = static_cast<SettingsPortal*>(self);
          std::lock_guard lock(portal->mu_);
          if (portal->state_ == 0) portal->state_ = -1;
          portal->cv_.notify_all();
        },
        this, nullptr);
  } else {
    std::lock_guard lock(mu_);
    state_ = -1;
    cv_.notify_all();
  }
  g_main_loop_run(loop_);
  if (owner) g_bus_unown_name(owner);
  if (bus_) {
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  if (info) g_dbus_node_info_unref(info);
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

SettingsPortal::~SettingsPortal() {
  if (!thread_.joinable()) return;
  if (loop_) g_main_loop_quit(loop_);
  thread_.join();
}

void SettingsPortal::Set(uint32_t scheme) {
  {
    std::lock_guard lock(mu_);
    scheme_ = scheme;
  }
  // The signal goes out from the portal's own loop, as its answers do.
  g_main_context_invoke(
      context_,
      [](gpointer self) -> gboolean {
        auto* portal = static_cast<SettingsPortal*>(self);
        uint32_t now;
        {
          std::lock_guard lock(portal->mu_);
          now = portal->scheme_;
        }
        g_dbus_connection_emit_signal(portal->bus_, nullptr, kPath, kInterface, "SettingChanged",
                                      g_variant_new("(ssv)", "org.freedesktop.appearance",
                                                    "color-scheme", g_variant_new_uint32(now)),
                                      nullptr);
        return G_SOURCE_REMOVE;
      },
      this);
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
  if (g_strcmp0(method, "Read") == 0) value = g_variant_new_variant(value);
  g_dbus_method_invocation_return_value(call, g_variant_new("(v)", value));
}

}  // namespace desktop::testing
