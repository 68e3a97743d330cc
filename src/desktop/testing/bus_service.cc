/*
 * Runs a D-Bus object on a main loop and bus connection of its own, in its own thread, so its
 * callbacks run there and not on the test's thread. Start launches run and blocks until a name
 * callback or a failed setup reports through settle; mu_ and cv_ carry that result across. The
 * destructor ends the loop, after which run releases what it made.
 */
#include "desktop/testing/bus_service.h"

namespace desktop::testing {

bool BusService::Start(const char* name, const char* path, const char* xml,
                       const GDBusInterfaceVTable* vtable, gpointer self) {
  thread_ = std::thread([=, this] { run(name, path, xml, vtable, self); });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return state_ != 0; });
  return state_ == 1;
}

void BusService::settle(int state) {
  std::lock_guard lock(mu_);
  // The first outcome stands, except that gaining the name overrides a failure: 1 followed by -1
  // stays 1, so losing the name later does not undo a successful start.
  if (state_ == 0 || state > 0) state_ = state;
  cv_.notify_all();
}

void BusService::run(const char* name, const char* path, const char* xml,
                     const GDBusInterfaceVTable* vtable, gpointer self) {
  context_ = g_main_context_new();
  // Must precede the registration and the name request: GDBus delivers their callbacks to the
  // context that is the thread's default at that moment.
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
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
  if (bus_ && info) {
    // Registered before the name is requested, so a client that sees the name appear already finds
    // the object.
    g_dbus_connection_register_object(bus_, path, info->interfaces[0], vtable, self, nullptr,
                                      nullptr);
    owner_ = g_bus_own_name_on_connection(
        bus_, name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer service) {
          static_cast<BusService*>(service)->settle(1);
        },
        [](GDBusConnection*, const gchar*, gpointer service) {
          static_cast<BusService*>(service)->settle(-1);
        },
        this, nullptr);
  } else {
    settle(-1);
  }
  g_main_loop_run(loop_);
  if (owner_) g_bus_unown_name(owner_);
  if (bus_) {
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  if (info) g_dbus_node_info_unref(info);
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

void BusService::Leave() {
  g_main_context_invoke(
      context_,
      [](gpointer service) {
        auto* s = static_cast<BusService*>(service);
        if (s->owner_) g_bus_unown_name(s->owner_);
        // Zero tells run, once its loop ends, that the name is already given up.
        s->owner_ = 0;
        return G_SOURCE_REMOVE;
      },
      this);
}

BusService::~BusService() {
  if (!thread_.joinable()) return;
  if (loop_) g_main_loop_quit(loop_);
  thread_.join();
}

}  // namespace desktop::testing
