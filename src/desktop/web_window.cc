/*
 * Runs the application's top-level GTK window and the web view inside it. The constructor builds
 * both and connects the signals for closing, loading, navigation and downloads; Load then attaches
 * the bridge and opens the start page, and from there the static callbacks get back to the object
 * through their user data. Show, ShowActivated, Hide and ChooseSaveTarget hand their GTK work to
 * the main thread through UiThread, while the other methods that touch GTK do so directly and so
 * belong on that thread. The closing handler is guarded by a mutex.
 */
#include "desktop/web_window.h"

#include <fmt/format.h>

#include "base/log.h"
#include "desktop/asset_scheme.h"
#include "desktop/navigation_policy.h"
#include "desktop/quit_dialogs.h"
#include "platform/files.h"

namespace desktop {

namespace {

// Paints the same colour twice, behind the page and on the window itself, so that no other colour
// shows where the page has not drawn yet. GdkRGBA wants fractions, so a channel of 51 becomes 51 /
// 255 = 0.2; the CSS rule takes red, green and blue as 0 to 255 and only alpha as a fraction.
void setBackground(GtkWidget* window, WebKitWebView* view, const shell::WindowOptions& o) {
  GdkRGBA rgba{o.background.r / 255.0, o.background.g / 255.0, o.background.b / 255.0,
               o.background.a / 255.0};
  webkit_web_view_set_background_color(view, &rgba);
  GtkCssProvider* css = gtk_css_provider_new();
  auto rule = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", o.background.r,
                          o.background.g, o.background.b, rgba.alpha);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference to the provider.
  g_object_unref(css);
}

}  // namespace

WebWindow::WebWindow(const shell::WindowOptions& options, UiThread& ui, WebKitWebContext* context)
    : ui_(ui) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, options.name.c_str());
  gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
  GdkGeometry geometry{};
  geometry.min_width = options.min_width;
  geometry.min_height = options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  // The header bar's variant and the page's prefers-color-scheme follow the system's preference.
  color_scheme_ = std::make_unique<SystemColorScheme>(gtk_widget_get_settings(window_));
  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  setBackground(window_, view_, options);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  // WebKit announces downloads on the context and not on the view, so the handler is connected
  // there.
  g_signal_connect(webkit_web_view_get_context(view_), "download-started",
                   G_CALLBACK(onDownloadStarted), this);
}

void WebWindow::onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), self);
}

// Runs the save dialog in a nested main loop and returns the choice, as a URI or as a local path
// depending on `uri`. Cancelling or closing the dialog gives nullopt, and so does a choice for
// which GTK has no such name. Main thread only.
std::optional<std::string> WebWindow::askSaveFile(const char* suggested, bool uri) {
  if (QuitRequested()) return std::nullopt;  // the program ends: as if cancelled
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      "Сохранить файл", window_ ? GTK_WINDOW(window_) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
      "Отмена", GTK_RESPONSE_CANCEL, "Сохранить", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (suggested && *suggested) gtk_file_chooser_set_current_name(chooser, suggested);
  std::optional<std::string> chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    gchar* text = uri ? gtk_file_chooser_get_uri(chooser) : gtk_file_chooser_get_filename(chooser);
    if (text) chosen = text;
    g_free(text);
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

// Asks where to save the page's file: a save dialog over the window, the page's name for the
// file offered, an existing file replaced only after GTK's own question.
gboolean WebWindow::onDecideDestination(WebKitDownload* download, gchar* suggested, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (auto uri = w->askSaveFile(suggested, true)) {
    webkit_download_set_allow_overwrite(download, TRUE);  // the dialog has asked
    webkit_download_set_destination(download, uri->c_str());
  } else {
    webkit_download_cancel(download);
  }
  // TRUE tells WebKit that the destination has been dealt with here, for a cancelled download too.
  return TRUE;
}

// Tells two outcomes apart: an error when the main loop no longer takes work, and an empty
// optional when the user cancelled. The name is copied first because a string_view need not end in
// a null byte, which GTK's C strings need.
base::Result<std::optional<std::string>> WebWindow::ChooseSaveTarget(std::string_view name) {
  std::optional<std::string> chosen;
  std::string suggested(name);
  if (!ui_.Invoke([&] { chosen = askSaveFile(suggested.c_str(), false); })) {
    return base::Fail(base::Error("desktop: окно закрыто"));
  }
  return chosen;
}

WebWindow::~WebWindow() = default;

// Clearing the pointers is what makes a later Show, Hide, SetIcon or probe return without touching
// the destroyed widgets.
void WebWindow::Destroy() {
  if (window_) gtk_widget_destroy(window_);
  window_ = nullptr;
  view_ = nullptr;
}

void WebWindow::Show() {
  ui_.Invoke([this] {
    if (!window_) return;
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  });
}

void WebWindow::ShowActivated(const std::string& token) {
  // Capturing the token by reference works because Invoke returns only after the function has run.
  ui_.Invoke([this, &token] {
    if (!window_) return;
    gtk_widget_show_all(window_);
    // After the show: a hidden window's map would set its own id again. On a shown window the
    // id also ends that start's launch feedback.
    if (!token.empty()) gtk_window_set_startup_id(GTK_WINDOW(window_), token.c_str());
    gtk_window_present(GTK_WINDOW(window_));
  });
}

void WebWindow::Hide() {
  ui_.Invoke([this] {
    if (window_) gtk_widget_hide(window_);
  });
}

void WebWindow::OnClosing(std::function<bool()> handler) {
  std::lock_guard lock(mu_);
  on_closing_ = std::move(handler);
}

gboolean WebWindow::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  std::function<bool()> handler;
  {
    std::lock_guard lock(w->mu_);
    // Copied under the lock and called outside it, so the handler can take its time or call
    // OnClosing itself without a deadlock.
    handler = w->on_closing_;
  }
  // TRUE stops the close and keeps the window. FALSE, also the answer when no handler is set, lets
  // GTK go on and destroy it.
  return handler && handler() ? TRUE : FALSE;
}

void WebWindow::onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  // A new load replaces the document, so the bridge hears of it before the next page starts
  // calling. There is no bridge until Load has set one.
  if (event == WEBKIT_LOAD_STARTED && w->bridge_) w->bridge_->PageGone();
  const gchar* uri = webkit_web_view_get_uri(view);
  // The script waits for a finished load of an application address; a load that ends elsewhere
  // leaves it in place for a later one.
  if (event == WEBKIT_LOAD_FINISHED && !w->after_load_script_.empty() && uri && IsAppAddress(uri)) {
    std::string script = std::move(w->after_load_script_);
    // A moved-from string has no specified content; clearing it ensures that the script runs once
    // and not again after a reload.
    w->after_load_script_.clear();
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
}

gboolean WebWindow::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;  // responses keep WebKit's default
  auto* w = static_cast<WebWindow*>(self);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  NavigationRequest request;
  request.uri = uri ? uri : "";
  request.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // A redirect that began with a click does not count as a click, since its target is not the
  // address the user chose.
  request.link_click =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      !webkit_navigation_action_is_redirect(action);
  switch (DecideNavigation(request)) {
    case NavigationVerdict::Allow:
      webkit_policy_decision_use(decision);
      break;
    case NavigationVerdict::OpenExternally:
      webkit_policy_decision_ignore(decision);
      if (w->open_link_) w->open_link_(std::string(request.uri));
      break;
    case NavigationVerdict::Save:
      webkit_policy_decision_download(decision);
      break;
    case NavigationVerdict::Refuse:
      webkit_policy_decision_ignore(decision);
      base::log::Logf("web view: navigation away from the embedded page refused");
      break;
  }
  // TRUE means the decision was made above, so WebKit does not apply its default as well.
  return TRUE;
}

void WebWindow::SetIcon(const std::string& png) {
  if (!window_ || png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    // The pixbuf belongs to the loader, so it is used before the loader is released.
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) {
      // Scaled copies: X carries an icon list in one request, and GDK drops a list that is
      // too big for it (a 512×512 image alone is).
      GList* icons = nullptr;
      for (int size : {16, 32, 48, 64, 128})
        icons =
            g_list_append(icons, gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_BILINEAR));
      gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
      // GTK keeps its own references to the icons; this drops the ones the scaling returned.
      g_list_free_full(icons, g_object_unref);
    }
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

void WebWindow::OpenLinksWith(std::function<void(std::string)> open) {
  open_link_ = std::move(open);
}

// Holds one script: a second call before the page has loaded replaces the first.
void WebWindow::RunAfterLoad(std::string script) {
  after_load_script_ = std::move(script);
}

// The order matters: the bridge is attached before the address is loaded, so the page finds it
// from its first script on. The bridge is kept as a plain pointer, so the caller owns it.
void WebWindow::Load(Bridge& bridge) {
  bridge_ = &bridge;
  bridge.Attach(view_);
  if (!probe_path_.empty()) bridge.OnAnswered([this] { probe(); });
  webkit_web_view_load_uri(view_, kStartAddress);
}

// Must come before Load, which sets up the probe only when a path is already there.
void WebWindow::ProbeInto(std::string path) {
  probe_path_ = std::move(path);
}

// Writes the page's visible text to the probe file after the bridge has answered. The evaluation
// is asynchronous: this returns at once and the lambda writes the file when the result arrives.
void WebWindow::probe() {
  if (!view_) return;
  static constexpr char kScript[] = "document.body ? document.body.innerText : ''";
  webkit_web_view_evaluate_javascript(
      view_, kScript, -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer self) {
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        // A failed evaluation leaves the file from the previous probe as it was.
        if (!value) return;
        gchar* text = jsc_value_to_string(value);
        (void)platform::WriteFileAtomic(static_cast<WebWindow*>(self)->probe_path_,
                                        text ? text : "", 0644);
        g_free(text);
        g_object_unref(value);
      },
      this);
}

}  // namespace desktop
