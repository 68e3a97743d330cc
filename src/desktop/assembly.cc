#include "desktop/assembly.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "base/log.h"
#include "desktop/gtk_host.h"
#include "desktop/single_instance.h"
#include "node/exec/executor_errors.h"
#include "platform/fatal.h"
#include "platform/folder_lock.h"
#include "platform/paths.h"
#include "platform/sys_error.h"
#include "shell/assets.h"
#include "shell/embedded.h"
#include "shell/folders.h"
#include "shell/graph.h"

namespace desktop {

namespace {

constexpr char kAppName[] = "Dozerezad Odududa";
constexpr char kToolsItem[] = "Локальные инструменты";

shell::WindowOptions mainWindowOptions() {
  shell::WindowOptions o;
  o.name = "main";
  o.title = kAppName;
  o.width = 1100;
  o.height = 720;
  o.min_width = 480;
  o.min_height = 360;
  o.background = {24, 24, 27, 255};
  return o;
}

// Flips the setting from its current state, read anew on each call. If the state can't be read,
// nothing is changed, since there is no telling which direction the user wants.
void toggleAutostart(shell::Autostart& autostart) {
  auto enabled = autostart.IsEnabled();
  if (!enabled) {
    base::log::Logf("autostart status: {}", enabled.error());
    return;
  }
  if (*enabled) {
    if (auto st = autostart.Disable(); !st) base::log::Logf("autostart disable: {}", st.error());
  } else if (auto st = autostart.Enable(); !st) {
    base::log::Logf("autostart enable: {}", st.error());
  }
}

void sendTestNotification(shell::Notifier& notifier) {
  auto st = notifier.Send(kAppName, "Пробное уведомление: нажмите, чтобы открыть окно",
                          {{"action", "show-window"}});
  if (!st) base::log::Logf("send notification: {}", st.error());
}

HostPaths hostPaths(const shell::FolderLayout& layout) {
  HostPaths paths;
  paths.config_dir = platform::UserConfigDir().value_or(layout.settings);
  paths.executable = platform::ExecutablePath().value_or("dozerezad-odududa");
  paths.icon_dir = layout.icons;
  paths.web_data_dir = layout.webData;
  paths.web_cache_dir = layout.webCache;
  if (const char* probe = std::getenv("DZ_PAGE_PROBE_FILE")) paths.page_probe = probe;
  if (const char* script = std::getenv("DZ_PAGE_TEST_SCRIPT")) paths.page_script = script;
  return paths;
}

// One program per data folder, whatever session bus it is on (another login of the same user,
// a second display): the folder's lock, taken before the journal opens, holds the address of
// the holder's session bus so that a later start can show its window there.
std::unique_ptr<platform::FolderLock> lockDataFolder(const std::string& data_dir,
                                                     const SingleInstance& instance,
                                                     const std::string& activation_token) {
  auto lock = platform::FolderLock::Take(data_dir, instance.bus_address());
  if (lock) return std::move(*lock);
  if (!base::Is(lock.error(), platform::ErrFolderLocked))
    platform::fatalf("data folder lock: {}", lock.error());
  std::string holder = platform::FolderLock::ReadNote(data_dir);
  if (holder != instance.bus_address() && SingleInstance::ActivateAt(holder, activation_token)) {
    std::fputs("dozerezad-odududa: уже запущен — показано окно запущенной программы\n", stdout);
    std::fflush(stdout);
    return nullptr;
  }
  platform::fatalf("Dozerezad Odududa уже запущен для этой папки данных");
}

// Moves what earlier versions kept in their one folder into the program's folders and returns
// where each file is. The old folder's lock is held while anything moves, so that an earlier
// version still running there keeps its files (this start then shows its window or ends: null
// `old_lock` and the process's end), and for the whole run while the journal or the workspaces
// stay there (another file system).
std::optional<shell::FolderLayout> placeFiles(const platform::ProgramFolders& folders,
                                              const SingleInstance& instance,
                                              const std::string& activation_token,
                                              std::unique_ptr<platform::FolderLock>& old_lock) {
  auto old = shell::FindOldPlaces(folders);
  if (!old) platform::fatalf("data dir: {}", old.error());
  if (shell::HasOldFiles(folders, *old)) {
    old_lock = lockDataFolder(old->folder, instance, activation_token);
    if (!old_lock) return std::nullopt;
  }
  auto layout = shell::MoveOldFiles(folders, *old);
  if (!layout) platform::fatalf("{}", layout.error());
  const bool oldInUse =
      layout->journal == old->folder || layout->workspace.starts_with(old->folder + "/");
  if (old_lock && !oldInUse) {
    // Nothing of the old folder is used any more: its lock file goes with the move.
    const std::string file = old->folder + "/" + platform::FolderLock::kFileName;
    if (::unlink(file.c_str()) != 0)
      base::log::Logf("folders: {}", platform::SysError("unlink", file, errno));
    old_lock.reset();
  }
  return *layout;
}

// An executor that has already stopped is a normal outcome here and is not logged. Other errors
// are logged but leave the exit code as it is.
void shutdownExecutorAtEnd(shell::App& app) {
  auto st = app.ShutdownExecutor();
  if (!st && !st.error().Is(node::ErrExecutorStopped))
    base::log::Logf("executor shutdown: {}", st.error());
}

}  // namespace

int RunApplication(const platform::ProgramFolders& folders, bool in_tray,
                   const std::string& activation_token) {
  // A second start shows the running program's window and ends, before the journal opens.
  auto instance = SingleInstance::Claim(activation_token);
  if (instance->role() == SingleInstance::Role::Secondary) {
    std::fputs("dozerezad-odududa: уже запущен — показано окно запущенной программы\n", stdout);
    std::fflush(stdout);
    return 0;
  }
  // Released before the bus name (in reverse order of these), so that a program waiting for
  // the name after an update finds the folder free.
  auto folder_lock = lockDataFolder(folders.state, *instance, activation_token);
  if (!folder_lock) return 0;
  // The old folder's lock, while an earlier version's files are there: taken after the state
  // folder's and never waited for (both locks are taken without waiting).
  std::unique_ptr<platform::FolderLock> old_lock;
  auto layout = placeFiles(folders, *instance, activation_token, old_lock);
  if (!layout) return 0;
  auto page = assets::FS();
  if (!page) platform::fatalf("desktop assets: {}", page.error());
  shell::GraphOptions graph_options;
  graph_options.settingsDir = layout->settings;
  graph_options.stateDir = layout->journal;
  graph_options.workspaceDir = layout->workspace;
  graph_options.version = DZ_VERSION;
  auto graph = shell::BuildGraph(graph_options);
  if (!graph) platform::fatalf("{}", graph.error());
  std::shared_ptr<shell::App> service = (*graph)->app;
  // Background update checks: a minute after start, then every six hours (none in a
  // development build).
  service->StartBackgroundUpdateChecks(base::Context::Background(), "", shell::kFirstUpdateCheck,
                                       shell::kUpdateCheckInterval);

  shell::AppOptions options;
  options.name = kAppName;
  options.description = "Персональный Desktop-клиент Quillmere";
  options.icon_png = brand::Icon512().value_or("");
  options.services = {service};
  options.assets = assets::FileServer(**page);
  auto host = GtkHost::Create(std::move(options), hostPaths(*layout));
  if (!host) {
    (void)service->ShutdownExecutor();
    platform::fatalf("run: {}", host.error());
  }
  GtkHost& h = **host;
  service->SetQuitFunc([&h] { h.Quit(); });

  std::shared_ptr<shell::Window> window = h.NewWindow(mainWindowOptions());
  bool tray_made = false;
  // Closing hides the window while a tray shows the icon that brings it back; without one a
  // hidden window could not come back, so closing ends the application in order.
  window->OnClosing([w = window.get(), &h, &tray_made] {
    if (tray_made && Tray::HostPresent())
      w->Hide();
    else
      h.Quit();
    return true;
  });
  // "Скачать файл" of the data panel: the host streams the file to where the user chooses.
  if (auto web = std::dynamic_pointer_cast<WebWindow>(window)) {
    service->SetSaveTargetChooser(
        [web](const base::Context&, std::string_view name) { return web->ChooseSaveTarget(name); });
  }
  auto show = [w = window.get()] { w->Show(); };
  instance->OnActivate([w = dynamic_cast<WebWindow*>(window.get())](const std::string& token) {
    if (w) w->ShowActivated(token);
  });
  auto notifier = h.Notifications();
  auto autostart = h.AutostartService();
  shell::TrayOptions tray;
  tray.tooltip = kAppName;
  tray.icon_png = brand::Icon32().value_or("");
  tray.on_click = show;
  tray.menu = {{"Открыть Quillmere", show},
               {kToolsItem, [service] { service->ToggleToolsInBackground(); }, true},
               {"Проверить уведомления", [notifier] { sendTestNotification(*notifier); }},
               {"", nullptr},
               {"Автозапуск", [autostart] { toggleAutostart(*autostart); }},
               {"", nullptr},
               {"Выйти полностью", [&h] { h.Quit(); }}};
  if (auto st = h.SetTray(tray); !st)
    base::log::Logf("tray: {}", st.error());
  else
    tray_made = true;
  h.ShowWindowsAtStart(!(in_tray && tray_made && Tray::HostPresent()));
  // The tray's switch mirrors the page's: both go through App's SetToolsEnabled.
  service->SetToolsListener(
      [&h](shell::ToolsSwitch s) { h.UpdateTrayCheck(kToolsItem, s.enabled, s.available); });
  {
    shell::ToolsSwitch s = service->ToolsSwitchState();
    h.UpdateTrayCheck(kToolsItem, s.enabled, s.available);
  }
  notifier->OnResponse([show](const shell::NotificationData&) { show(); });

  auto ran = h.Run();
  service->SetToolsListener({});  // the host goes before App
  service->SetSaveTargetChooser({});
  if (!ran) {
    (void)service->ShutdownExecutor();
    platform::fatalf("run: {}", ran.error());
  }
  shutdownExecutorAtEnd(*service);
  std::fputs("dozerezad-odududa: завершён\n", stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace desktop
