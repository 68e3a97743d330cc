#include "platform/testing/keyring.h"

#define GCR_API_SUBJECT_TO_CHANGE
#define SECRET_API_SUBJECT_TO_CHANGE
#include <gcr/gcr-base.h>
#include <libsecret/secret.h>

#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace platform::testing {

namespace {

std::string secretsOwner() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return "";
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return "";
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string out = owner;
  g_variant_unref(reply);
  return out;
}

// The process that owns the Secret Service's name on the session bus, or 0.
pid_t secretsPid() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return 0;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// The daemon this process started in place of the wrapper's, once it has.
pid_t replacedDaemon = 0;

}  // namespace

namespace {

// Starts the mock prompter (once per process) and a keyring daemon that asks it for passwords
// in place of the running one, with `setup` before the daemon's command.
bool replaceDaemon(const std::string& setup, bool unlock) {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [&] {
    // The daemon takes the prompter's bus name from its environment when it starts, and the
    // mock prompter's name is known only now: a daemon started with it replaces the running one.
    const gchar* prompter = gcr_mock_prompter_start();
    if (!prompter) return;
    std::string before = secretsOwner();
    std::string command = setup + " GNOME_KEYRING_TEST_PROMPTER=" + prompter +
                          " gnome-keyring-daemon --replace" + (unlock ? " --unlock" : "") +
                          " --components=secrets >/dev/null 2>&1";
    FILE* daemon = ::popen(command.c_str(), "w");
    if (!daemon) return;
    if (unlock) std::fputs(kTestKeyringPassword, daemon);
    if (::pclose(daemon) != 0) return;
    for (int i = 0; i < 500; ++i) {
      std::string now = secretsOwner();
      if (!now.empty() && now != before) {
        // The process's Secret Service connection belongs to the old daemon: drop it.
        secret_service_disconnect();
        replacedDaemon = secretsPid();
        started = true;
        return;
      }
      g_usleep(20'000);
    }
  });
  return started;
}

}  // namespace

bool StartPrompter() {
  // Unlocks the same login collection with the same password.
  return replaceDaemon("", true);
}

bool StartFreshDesktopKeyring() {
  const char* base = std::getenv("XDG_RUNTIME_DIR");
  std::string data = std::string(base && *base ? base : "/tmp") + "/dz-fresh-keyring-data";
  if (g_mkdir_with_parents(data.c_str(), 0700) != 0) return false;
  return replaceDaemon("XDG_DATA_HOME='" + data + "'", false);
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
    gchar** done = nullptr;
    locked = secret_service_lock_dbus_paths_sync(service, paths, nullptr, &done, nullptr) == 1;
    g_strfreev(done);
    g_free(path);
  }
  g_object_unref(service);
  return locked;
}

bool PauseService() {
  return replacedDaemon > 0 && ::kill(replacedDaemon, SIGSTOP) == 0;
}

bool ResumeService() {
  return replacedDaemon > 0 && ::kill(replacedDaemon, SIGCONT) == 0;
}

}  // namespace platform::testing
