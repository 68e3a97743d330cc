// The tray icon and its menu, through AppIndicator (StatusNotifierItem; hosts without one get
// AppIndicator's own fallback). AppIndicator reports no plain click on the icon: its
// "secondary activation" (a middle click in most hosts) stands in for it and activates the
// menu's first item.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shell/host.h"

namespace desktop {

class Tray {
 public:
  // Builds the indicator (main thread). The icon's PNG is written to `icon_dir` because
  // indicators take icons by file name.
  static base::Result<std::unique_ptr<Tray>> Create(const shell::TrayOptions& options,
                                                    const std::string& icon_dir);
  ~Tray();

  // Shows a check item's mark and whether it can be used (main thread); an unknown label is
  // ignored. Setting the mark runs no item's action.
  void SetCheck(std::string_view label, bool checked, bool enabled);

  // Whether the session shows tray icons now: a StatusNotifier host, or an XEmbed tray for
  // AppIndicator's fallback icon (main thread).
  static bool HostPresent();

 private:
  Tray() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace desktop
