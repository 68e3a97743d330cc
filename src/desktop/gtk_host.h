// The desktop host on GTK 3 and WebKitGTK: the application's main loop, its window, tray,
// toasts and autostart, and the page's calls into the registered services.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "desktop/autostart.h"
#include "desktop/notifier.h"
#include "desktop/tray.h"
#include "desktop/ui_thread.h"
#include "desktop/web_window.h"
#include "shell/host.h"

namespace desktop {

// The application's desktop id: the name of its menu entry and metainfo, and its window class.
inline constexpr const char* kApplicationId = "org.dozerezad.odududa";

struct HostPaths {
  std::string config_dir;    // for the autostart entry
  std::string executable;    // what the autostart entry starts
  std::string icon_dir;      // where the tray's icon file is written
  std::string web_data_dir;  // the web view's data (its local storage); WebKit's default when empty
  std::string web_cache_dir;  // the web view's cache; WebKit's default when empty
  std::string page_probe;     // when set, the page's text is copied here (window tests)
  std::string page_script;    // when set, a file whose script runs in the page once it has
                              // loaded (window tests)
};

class GtkHost : public shell::Application {
 public:
  // Fails when GTK cannot open a display.
  static base::Result<std::unique_ptr<GtkHost>> Create(shell::AppOptions options, HostPaths paths);
  ~GtkHost() override;

  std::shared_ptr<shell::Window> NewWindow(const shell::WindowOptions& options) override;
  base::Status SetTray(const shell::TrayOptions& options) override;
  std::shared_ptr<shell::Notifier> Notifications() override { return notifier_; }
  std::shared_ptr<shell::Autostart> AutostartService() override { return autostart_; }
  void UpdateTrayCheck(std::string_view label, bool checked, bool enabled) override;
  // Whether Run shows the windows it starts with (the default) or only loads them, for the
  // tray or a second start to show.
  void ShowWindowsAtStart(bool show) { show_at_start_ = show; }
  base::Status Run() override;
  void Quit() override;

 private:
  GtkHost(shell::AppOptions options, HostPaths paths);
  void startServices();
  void stopServices();

  shell::AppOptions options_;
  HostPaths paths_;
  WebKitWebContext* web_context_;  // owned; every window's view is in it
  UiThread ui_;
  base::Context app_ctx_;
  std::shared_ptr<Notifier> notifier_;
  std::shared_ptr<XdgAutostart> autostart_;
  std::vector<std::shared_ptr<WebWindow>> windows_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<Bridge> bridge_;
  bool ran_ = false;
  bool show_at_start_ = true;
};

}  // namespace desktop
