// One running program per user session: the first start owns a name on the session bus and
// answers activation there; a later start asks the owner to show its window and ends, before
// it opens the journal or anything else of the data directory. Without a session bus every
// start runs on its own, as before.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

namespace desktop {

// The bus name and the object that answer activation (org.freedesktop.Application).
inline constexpr char kInstanceBusName[] = "org.dozerezad.odududa";
inline constexpr char kInstanceObjectPath[] = "/org/dozerezad/odududa";
// Set in the environment of a program started by an update. The program it replaces still owns
// the name and quits only once the page has announced the update, so the new one waits in the
// bus's queue for the name instead of showing the old window and ending.
inline constexpr char kRelaunchedEnv[] = "DOZEREZAD_ODUDUDA_RELAUNCHED";

class SingleInstance {
 public:
  enum class Role {
    Primary,   // this process runs the application
    Secondary  // another process runs it and was asked to show its window
  };

  // Claims the name (main thread, before the application is built). A secondary start has
  // already activated the running one when this returns, handing it `activation_token` (this
  // start's XDG_ACTIVATION_TOKEN or DESKTOP_STARTUP_ID; empty when it had none), which lets the
  // desktop bring the running window to the front.
  static std::unique_ptr<SingleInstance> Claim(const std::string& activation_token = "");
  ~SingleInstance();

  Role role() const { return role_; }
  // The address of the session bus this start claimed the name on; empty without a bus.
  const std::string& bus_address() const { return bus_address_; }
  // Asks the program that owns the name on the bus at `address` (another session's, found in
  // the data folder's lock) to show its window. False when there is none to ask or it did not
  // answer; only unix-socket addresses are tried.
  static bool ActivateAt(const std::string& address, const std::string& activation_token = "");
  // What an activation from a later start does (main thread), given the later start's
  // activation token (empty when it sent none). Activations before this is set are dropped:
  // the window is shown at start anyway.
  void OnActivate(std::function<void(const std::string& token)> fn) {
    on_activate_ = std::move(fn);
  }

 private:
  SingleInstance() = default;
  static void onMethodCall(GDBusConnection*, const gchar* sender, const gchar* path,
                           const gchar* interface, const gchar* method, GVariant* params,
                           GDBusMethodInvocation* invocation, gpointer self);

  Role role_ = Role::Primary;
  GDBusConnection* bus_ = nullptr;
  std::string bus_address_;
  guint registration_ = 0;
  std::function<void(const std::string&)> on_activate_;
};

}  // namespace desktop
