// The main window: a GTK window holding the web view that shows the embedded page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/bridge.h"
#include "desktop/ui_thread.h"
#include "desktop/web_window_theme.h"
#include "shell/host.h"

namespace desktop {

class WebWindow : public shell::Window {
 public:
  // The view is made in `context` (the host's: where WebKit keeps its data and cache).
  WebWindow(const shell::WindowOptions& options, UiThread& ui, WebKitWebContext* context);
  ~WebWindow() override;

  void Show() override;
  // Shows the window for a start that handed over its activation token (XDG_ACTIVATION_TOKEN
  // or DESKTOP_STARTUP_ID): with it the desktop lets the window come to the front and ends
  // that start's launch feedback. An empty token is a plain Show.
  void ShowActivated(const std::string& token);
  void Hide() override;
  void OnClosing(std::function<bool()> handler) override;

  // The window's icon from a PNG file's bytes (main thread); unreadable bytes leave GTK's.
  void SetIcon(const std::string& png);
  // Where web links that the page's user follows go (the system browser). Called on the main
  // thread; it must not block.
  void OpenLinksWith(std::function<void(std::string)> open);
  // Binds the page's calls and loads the start address (main thread).
  void Load(Bridge& bridge);
  // Runs this script in the page once, after the embedded page's first load (window tests).
  void RunAfterLoad(std::string script);
  // Copies the page's visible text into `path` after every answered call: the window test
  // reads it to see what the page shows.
  void ProbeInto(std::string path);
  void Destroy();
  // Asks where to save a file the host downloads, in a save dialog over the window (from any
  // thread; it runs on the interface thread and is waited for): the chosen path, or nullopt
  // when the dialog was dismissed. An existing file is replaced only after the dialog asked.
  base::Result<std::optional<std::string>> ChooseSaveTarget(std::string_view name);

  WebKitWebView* view() const { return view_; }

 private:
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer self);
  static gboolean onDecideDestination(WebKitDownload* download, gchar* suggested, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  void probe();
  // The save dialog, on the interface thread: the chosen file's URI (`uri`) or path.
  std::optional<std::string> askSaveFile(const char* suggested, bool uri);

  UiThread& ui_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  Bridge* bridge_ = nullptr;
  std::string probe_path_;
  std::string after_load_script_;
  std::function<void(std::string)> open_link_;
  std::mutex mu_;
  std::function<bool()> on_closing_;
  std::unique_ptr<SystemColorScheme> color_scheme_;
};

}  // namespace desktop
