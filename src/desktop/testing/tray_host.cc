/*
 * Plays the panel's side of the tray protocol. An item's registration reaches onMethodCall on the
 * thread of service_, which stores its bus name and path under mu_; Activate, Menu and ClickMenu
 * copy that address on the test's thread and call the item back over the service's connection. The
 * menu calls first ask the item where its menu object is, then talk to that object. Until an item
 * registers they fail or return nothing.
 */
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
  // Static because the service keeps using the table after Start returns. The second entry answers
  // property reads, which GDBus routes apart from method calls.
  static const GDBusInterfaceVTable vtable = {onMethodCall, onGetProperty, nullptr, {}};
  return service_.Start("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml,
                        &vtable, this);
}

void TrayHost::Leave() {
  service_.Leave();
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
    // For example, "/Tray/Item" from sender ":1.42" gives bus ":1.42" and path "/Tray/Item", while
    // "org.example.Item" gives that bus name and the default path. A later registration replaces
    // the earlier one, so one item is tracked at a time.
    host->item_path_ = service[0] == '/' ? service : "/StatusNotifierItem";
  }
  // Registering a host comes straight here: it is acknowledged and nothing is stored.
  g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* TrayHost::onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* name, GError**, gpointer self) {
  auto* host = static_cast<TrayHost*>(self);
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  std::lock_guard lock(host->mu_);
  const gchar* items[] = {host->item_bus_.c_str(), nullptr};
  // The explicit length yields an empty string array before any registration, rather than an array
  // holding one empty name.
  return g_variant_new_strv(items, host->item_bus_.empty() ? 0 : 1);
}

bool TrayHost::HasItem() {
  std::lock_guard lock(mu_);
  return !item_bus_.empty();
}

bool TrayHost::Activate() {
  std::string bus, path;
  {
    // Copied so that the lock is not held during the blocking call below; otherwise a registration
    // arriving meanwhile would stall the service's thread for up to the 5 second timeout.
    std::lock_guard lock(mu_);
    bus = item_bus_;
    path = item_path_;
  }
  if (bus.empty()) return false;
  GVariant* reply = g_dbus_connection_call_sync(service_.connection(), bus.c_str(), path.c_str(),
                                                "org.kde.StatusNotifierItem", "SecondaryActivate",
                                                g_variant_new("(ii)", 0, 0), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

namespace {

// Flattens a menu layout into `out` depth first, each parent before its children, so submenu
// entries follow the entry that opens them. The nesting itself is not kept.
void collectEntries(GVariant* node, std::vector<TrayHost::MenuEntry>& out) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The @ formats hand out new references to the properties and children, released at the end.
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  TrayHost::MenuEntry e;
  e.id = id;
  const gchar* label = nullptr;
  if (g_variant_lookup(props, "label", "&s", &label)) e.label = label;
  // A lookup that finds no key, or a value of another type, leaves the variable alone, so the
  // values set beforehand are the defaults.
  gboolean enabled = TRUE;
  if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
  gint32 toggle = -1;
  if (g_variant_lookup(props, "toggle-state", "i", &toggle)) e.toggleState = toggle;
  out.push_back(e);
  GVariantIter it;
  g_variant_iter_init(&it, children);
  while (GVariant* child = g_variant_iter_next_value(&it)) {
    // Children arrive as an array of variants, so each is unboxed to the (ia{sv}av) node that the
    // recursion expects.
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
  // Returns the item's bus name with the menu's path. The pair is empty when the call fails, and
  // the path alone is empty when the property is not an object path; callers test the path, which
  // covers both.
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
  auto [dest, menu] = menuObject(service_.connection(), bus, path);
  if (menu.empty()) return out;
  // Asks for the layout from the root, id 0, with unlimited depth (-1) and an empty name list,
  // which requests all properties.
  GVariant* reply = g_dbus_connection_call_sync(
      service_.connection(), dest.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return out;
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  // The root node is collected too, so the first entry is the menu itself rather than something a
  // user could click.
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
  auto [dest, menu] = menuObject(service_.connection(), bus, path);
  if (menu.empty()) return false;
  // The id is one that Menu returned. True means that the menu object answered the event, not that
  // the entry's action has finished.
  GVariant* reply = g_dbus_connection_call_sync(
      service_.connection(), dest.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace desktop::testing
