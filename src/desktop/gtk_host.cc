#include "desktop/gtk_host.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "desktop/asset_scheme.h"
#include "desktop/display_loss.h"
#include "platform/open_url.h"

namespace desktop {

namespace {

gboolean quitLoop(gpointer) {
  if (gtk_main_level() > 0) gtk_main_quit();
  return G_SOURCE_REMOVE;
}

gboolean onSignal(gpointer) {
  quitLoop(nullptr);
  return G_SOURCE_CONTINUE;
}

// SIGTERM, SIGINT and SIGHUP (the terminal it was started from closed) end the loop. The
// watches stay for the rest of the process: GLib puts the default action back when the last
// watch goes, and a second signal during the orderly shut-down would then kill the program
// half-way.
void watchQuitSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_unix_signal_add(SIGTERM, onSignal, nullptr);
    g_unix_signal_add(SIGINT, onSignal, nullptr);
    g_unix_signal_add(SIGHUP, onSignal, nullptr);
  });
}

// Hands a web link to the system browser on a thread of its own: the opener may take seconds.
void openInBrowser(std::string url) {
  std::thread([url = std::move(url)] {
    if (auto st = platform::OpenExternalURL(url); !st) base::log::Logf("{}", st.error());
  }).detach();
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The web views' context: WebKit's data and cache in the given folders, or its defaults.
WebKitWebContext* newWebContext(const HostPaths& paths) {
  if (paths.web_data_dir.empty() && paths.web_cache_dir.empty())
    return WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_context_get_default()));
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", paths.web_data_dir.empty() ? nullptr : paths.web_data_dir.c_str(),
      "base-cache-directory", paths.web_cache_dir.empty() ? nullptr : paths.web_cache_dir.c_str(),
      nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  return context;
}

}  // namespace

base::Result<std::unique_ptr<GtkHost>> GtkHost::Create(shell::AppOptions options, HostPaths paths) {
  if (!gtk_init_check(nullptr, nullptr))
    return base::Fail(base::Errorf("не удалось открыть дисплей (DISPLAY не задан или недоступен)"));
  return std::unique_ptr<GtkHost>(new GtkHost(std::move(options), std::move(paths)));
}

GtkHost::GtkHost(shell::AppOptions options, HostPaths paths)
    : options_(std::move(options)),
      paths_(std::move(paths)),
      web_context_(nullptr),
      app_ctx_(base::Context::Background().Child()),
      notifier_(std::make_shared<Notifier>(options_.name, ui_)),
      autostart_(std::make_shared<XdgAutostart>(paths_.config_dir, paths_.executable)) {
  g_set_application_name(options_.name.c_str());
  // The window's class (X11 WM_CLASS, both parts) and its Wayland app id: the installed menu
  // entry's file name and StartupWMClass, so the desktop groups the window under its icon.
  g_set_prgname(kApplicationId);
  gdk_set_program_class(kApplicationId);
  web_context_ = newWebContext(paths_);
  RegisterAssetScheme(web_context_, &options_.assets);
}

GtkHost::~GtkHost() {
  for (auto& w : windows_) w->Destroy();
  g_object_unref(web_context_);
}

std::shared_ptr<shell::Window> GtkHost::NewWindow(const shell::WindowOptions& options) {
  auto window = std::make_shared<WebWindow>(options, ui_, web_context_);
  if (!paths_.page_probe.empty()) window->ProbeInto(paths_.page_probe);
  if (!paths_.page_script.empty()) window->RunAfterLoad(readText(paths_.page_script));
  window->OpenLinksWith(openInBrowser);
  window->SetIcon(options_.icon_png);
  windows_.push_back(window);
  return window;
}

base::Status GtkHost::SetTray(const shell::TrayOptions& options) {
  auto tray = Tray::Create(options, paths_.icon_dir);
  if (!tray) return base::Fail(tray.error());
  tray_ = std::move(*tray);
  return base::Ok();
}

void GtkHost::UpdateTrayCheck(std::string_view label, bool checked, bool enabled) {
  ui_.Invoke([&] {
    if (tray_) tray_->SetCheck(label, checked, enabled);
  });
}

void GtkHost::startServices() {
  MethodTable table;
  for (auto& service : options_.services) {
    table.Add(service->Methods());
    if (auto st = service->ServiceStartup(app_ctx_); !st)
      base::log::Logf("service startup: {}", st.error());
  }
  bridge_ = std::make_unique<Bridge>(std::move(table), app_ctx_);
}

void GtkHost::stopServices() {
  app_ctx_.Cancel();
  if (bridge_) bridge_->Shutdown();
  for (auto& service : options_.services) service->ServiceShutdown();
}

base::Status GtkHost::Run() {
  if (ran_) return base::Fail(base::Errorf("the application has already run"));
  ran_ = true;
  startServices();
  for (auto& w : windows_) {
    w->Load(*bridge_);
    if (show_at_start_) w->Show();
  }
  watchQuitSignals();
  QuitWhenTheDisplayGoes([] { g_idle_add(quitLoop, nullptr); });
  g_idle_add(
      [](gpointer ui) {
        static_cast<UiThread*>(ui)->Start();
        return G_SOURCE_REMOVE;
      },
      &ui_);
  gtk_main();
  ui_.Stop();
  stopServices();
  return base::Ok();
}

void GtkHost::Quit() {
  // The loop ends on its own thread; g_idle_add may be called from any thread.
  g_idle_add(quitLoop, nullptr);
}

}  // namespace desktop
