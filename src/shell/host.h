// What the application needs of a desktop host: an application that runs services and serves
// the page, a window, a tray, toast notifications and autostart. The GTK/WebKitGTK desktop and
// the browser test host (tools/webhost) both implement it; App and the assembly rely on
// nothing else of either.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace shell {

// The page calls App's methods as kAppServiceName + "." + method name.
inline constexpr std::string_view kAppServiceName = "quillmere/desktop/internal/shell.App";

// One bound method. `args` is the JSON array of the page's positional arguments; `ctx` is
// supplied by the host and is cancelled when the page cancels the call (or the host ends).
// The result is sent back as JSON; an error rejects the page's call with its message.
using MethodFn =
    std::function<base::Result<base::Json>(const base::Context& ctx, const base::Json& args)>;
struct Method {
  std::string name;  // fully qualified, e.g. "quillmere/desktop/internal/shell.App.Status"
  MethodFn call;
};

// A service registered with the application. Startup runs before the page loads, with a
// context that lasts as long as the application; Shutdown runs once when the application ends.
class Service {
 public:
  virtual ~Service() = default;
  virtual std::vector<Method> Methods() = 0;
  virtual base::Status ServiceStartup(const base::Context& ctx) = 0;
  virtual void ServiceShutdown() = 0;
};

// Toast notifications: a title, a body and a map of data; the user's response (a click on the
// toast) reaches the one registered handler with the toast's data.
using NotificationData = std::map<std::string, std::string>;
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual base::Status Send(std::string_view title, std::string_view body,
                            const NotificationData& data) = 0;
  virtual void OnResponse(std::function<void(const NotificationData&)> handler) = 0;
};

// Starting at login.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual base::Result<bool> IsEnabled() = 0;
  virtual base::Status Enable() = 0;
  virtual base::Status Disable() = 0;
};

struct WindowOptions {
  std::string name;
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  struct Colour {
    int r = 0, g = 0, b = 0, a = 255;
  } background;
};

// The web-view window. Show also brings back a hidden window. The closing handler returns true
// to cancel the close. Show and Hide may be called from any thread; they run on the interface
// thread and are waited for.
class Window {
 public:
  virtual ~Window() = default;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void OnClosing(std::function<bool()> handler) = 0;
};

struct TrayItem {
  std::string label;  // empty label: a separator
  std::function<void()> on_click;
  // A check item: its mark and whether it can be used come from UpdateTrayCheck (unchecked
  // and unusable until then); a click only calls on_click.
  bool checkable = false;
};
struct TrayOptions {
  std::string tooltip;
  std::string icon_png;  // the PNG file's bytes
  std::vector<TrayItem> menu;
  std::function<void()> on_click;
};

// Serves the page's files: path without the leading "/" ("" means index.html) -> bytes.
struct Asset {
  std::string content;
  std::string mime_type;
};
using AssetHandler = std::function<base::Result<Asset>(std::string_view path)>;

struct AppOptions {
  std::string name;
  std::string description;
  std::string icon_png;
  bool quit_on_last_window_closed = false;
  std::vector<std::shared_ptr<Service>> services;
  AssetHandler assets;
};

// The application. Run blocks until it ends (running every service's Shutdown before it
// returns); Quit ends it and may be called from any thread.
class Application {
 public:
  virtual ~Application() = default;
  virtual std::shared_ptr<Window> NewWindow(const WindowOptions& options) = 0;
  virtual base::Status SetTray(const TrayOptions& options) = 0;
  virtual std::shared_ptr<Notifier> Notifications() = 0;
  virtual std::shared_ptr<Autostart> AutostartService() = 0;
  // Shows a check item's state and whether it can be used (any thread). Hosts without a tray
  // have nothing to show.
  virtual void UpdateTrayCheck(std::string_view label, bool checked, bool enabled) {
    (void)label, (void)checked, (void)enabled;
  }
  virtual base::Status Run() = 0;
  virtual void Quit() = 0;
};

}  // namespace shell
