#include "desktop/testing/tray_host.h"

namespace desktop::testing {

namespace {

constexpr char kWatcherXml[] =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    " <method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    " <method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    " <property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    " <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    " <property name='ProtocolVersion' type='i' access='read'/>"
    "</interface></node>";

}  // namespace

bool TrayHost::Start() {
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return state_ != 0; });
  return state_ == 1;
}

void TrayHost::run() {
  context_ = g_main_context_new();
  g_main_context_push_thread_default(context_);
  loop_ = g_main_loop_new(context_, FALSE);
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address) {
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
  }
  if (bus_) {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {onMethodCall, onGetProperty, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          auto* host = static_cast<TrayHost*>(self);
          std::lock_guard lock(host->mu_);
          host->state_ = 1;
          host->cv_.notify_all();
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
          auto* host = static_cast<TrayHost*>(self);
          std::lock_guard lock(host->mu_);
          if (host->state_ == 0) host->state_ = -1;
          host->cv_.notify_all();
        },
        this, nullptr);
  } else {
    std::lock_guard lock(mu_);
    state_ = -1;
    cv_.notify_all();
  }
  g_main_loop_run(loop_);
  if (owner_) g_bus_unown_name(owner_);
  if (bus_) {
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

void TrayHost::Leave() {
  g_main_context_invoke(
      context_,
      [](gpointer self) {
        auto* host = static_cast<TrayHost*>(self);
        if (host->owner_) g_bus_unown_name(host->owner_);
        host->owner_ = 0;
        return G_SOURCE_REMOVE;
      },
      this);
}

TrayHost::~TrayHost() {
  if (!thread_.joinable()) return;
  if (loop_) g_main_loop_quit(loop_);
  thread_.join();
}

void TrayHost::onMethodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                            const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                            gpointer self) {
  auto* host = static_cast<TrayHost*>(self);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    std::lock_guard lock(host->mu_);
    // An item names either its object path (on the caller's connection) or a bus name.
    host->item_bus_ = service[0] == '/' ? sender : service;
    host->item_path_ = service[0] == '/' ? service : "/StatusNotifierItem";
  }
  g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* TrayHost::onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* name, GError**, gpointer self) {
  auto* host = static_cast<TrayHost*>(self);
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  std::lock_guard lock(host->mu_);
  const gchar* items[] = {host->item_bus_.c_str(), nullptr};
  return g_variant_new_strv(items, host->item_bus_.empty() ? 0 : 1);
}

bool TrayHost::HasItem() {
  std::lock_guard lock(mu_);
  return !item_bus_.empty();
}

bool TrayHost::Activate() {
  std::string bus, path;
  {
    std::lock_guard lock(mu_);
    bus = item_bus_;
    path = item_path_;
  }
  if (bus.empty()) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, bus.c_str(), path.c_str(), "org.kde.StatusNotifierItem", "SecondaryActivate",
      g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

namespace {

void collectEntries(GVariant* node, std::vector<TrayHost::MenuEntry>& out) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  TrayHost::MenuEntry e;
  e.id = id;
  const gchar* label = nullptr;
  if (g_variant_lookup(props, "label", "&s", &label)) e.label = label;
  gboolean enabled = TRUE;
  if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
  gint32 toggle = -1;
  if (g_variant_lookup(props, "toggle-state", "i", &toggle)) e.toggleState = toggle;
  out.push_back(e);
  GVariantIter it;
  g_variant_iter_init(&it, children);
  while (GVariant* child = g_variant_iter_next_value(&it)) {
    GVariant* inner = g_variant_get_variant(child);
    collectEntries(inner, out);
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

}  // namespace

// The item's menu object: its "Menu" property.
static std::pair<std::string, std::string> menuObject(GDBusConnection* bus, const std::string& item,
                                                      const std::string& path) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, item.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return {};
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string menu = g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                         ? g_variant_get_string(value, nullptr)
                         : "";
  g_variant_unref(value);
  g_variant_unref(reply);
  return {item, menu};
}

std::vector<TrayHost::MenuEntry> TrayHost::Menu() {
  std::string bus, path;
  {
    std::lock_guard lock(mu_);
    bus = item_bus_;
    path = item_path_;
  }
  std::vector<MenuEntry> out;
  if (bus.empty()) return out;
  auto [dest, menu] = menuObject(bus_, bus, path);
  if (menu.empty()) return out;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, dest.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return out;
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  collectEntries(layout, out);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

bool TrayHost::ClickMenu(int id) {
  std::string bus, path;
  {
    std::lock_guard lock(mu_);
    bus = item_bus_;
    path = item_path_;
  }
  if (bus.empty()) return false;
  auto [dest, menu] = menuObject(bus_, bus, path);
  if (menu.empty()) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, dest.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace desktop::testing
