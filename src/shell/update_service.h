// The update service's records and settings: what CheckUpdate and ApplyUpdate return to the
// page, and what tests and the browser test host set instead of the product's defaults.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "client/http_transport.h"
#include "update/package_rule.h"

namespace shell {

struct UpdateCheckDTO {
  bool hasUpdate = false;
  std::string version;  // the manifest's version, also when it is not newer
  int activeCalls = 0;
};
base::Json UpdateCheckJson(const UpdateCheckDTO& d);

struct UpdateApplyDTO {
  std::string newVersion;
  bool relaunched = false;
};
base::Json UpdateApplyJson(const UpdateApplyDTO& d);

struct UpdateOptions {
  // Trusted authorities for the downloads; empty in the product (the system's roots).
  client::TransportOptions transport;
  // The update public key (standard Base64); nullopt: the build's key.
  std::optional<std::string> publicKeyBase64;
  // The executable to replace and relaunch; null: the running one.
  std::function<base::Result<std::string>()> executable;
  // Who runs the program and which folders are the system's; nullopt: this process's.
  std::optional<update::InstallRules> install;
  // The background checks' wait: true when the context ended first. Null: Context::WaitFor.
  std::function<bool(const base::Context&, base::Clock::duration)> wait;
};

// The assembly's schedule of the background checks.
inline constexpr std::chrono::seconds kFirstUpdateCheck{60};
inline constexpr std::chrono::seconds kUpdateCheckInterval{6 * 60 * 60};
inline constexpr std::chrono::seconds kMinUpdateCheckInterval{60};
inline constexpr std::chrono::seconds kManifestTimeout{30};

// ApplyUpdate of an installation that the user may not replace (a package install).
inline const base::Error& ErrPackageManaged =
    base::Error::Sentinel("update: эта установка обновляется менеджером пакетов");
// ApplyUpdate once a new program is in place and this one has not been restarted (its
// relaunch failed): this process cannot tell what is installed now, and the copy kept beside
// the executable must stay the program that runs.
inline const base::Error& ErrRestartPending =
    base::Error::Sentinel("update: новая версия уже установлена — перезапустите приложение");
// A second ApplyUpdate while one runs.
inline const base::Error& ErrUpdateInProgress =
    base::Error::Sentinel("update: обновление уже выполняется");

}  // namespace shell
