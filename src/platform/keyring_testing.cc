/*
 * Scripts the answers to keyring password prompts through gcr's mock prompter and locks the
 * default collection, so that a test can bring about a prompt at will. StartPrompter comes first;
 * an Expect call then queues the answer before the read that prompts. The mock prompter's state
 * belongs to the process, so the tests of one program share it.
 */
#include "platform/keyring_testing.h"

#define GCR_API_SUBJECT_TO_CHANGE
#define SECRET_API_SUBJECT_TO_CHANGE
#include <gcr/gcr-base.h>
#include <libsecret/secret.h>

#include <mutex>

namespace platform::testing {

bool StartPrompter() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    gcr_mock_prompter_start();
    // The mock prompter serves on the process's shared session connection; the well-known name
    // on that connection routes the daemon's calls to it.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kTestPrompterName, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) {
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      // With flag 4, a name that another connection already owns gives 3 instead of a place in the
      // queue, and that counts as not started.
      started = result == 1;  // primary owner
      g_variant_unref(reply);
    }
    g_object_unref(bus);
  });
  return started;
}

void ExpectPassword(std::chrono::milliseconds delay) {
  gcr_mock_prompter_set_delay_msec(static_cast<guint>(delay.count()));
  gcr_mock_prompter_expect_password_ok(kTestKeyringPassword, nullptr);
}

void ExpectDecline() {
  gcr_mock_prompter_set_delay_msec(0);
  gcr_mock_prompter_expect_password_cancel();
}

bool Prompting() {
  return gcr_mock_prompter_is_prompting();
}

bool Expecting() {
  return gcr_mock_prompter_is_expecting();
}

bool LockDefaultCollection() {
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  if (!service) return false;
  gchar* path = secret_service_read_alias_dbus_path_sync(service, "default", nullptr, nullptr);
  bool locked = false;
  if (path) {
    const gchar* paths[] = {path, nullptr};
    // The call returns how many objects it locked, so 1 stands for the single path passed in; an
    // error does not give 1 and reads as false.
    locked = secret_service_lock_dbus_paths_sync(service, paths, nullptr, nullptr, nullptr) == 1;
    g_free(path);
  }
  g_object_unref(service);
  return locked;
}

}  // namespace platform::testing
