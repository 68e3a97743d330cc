#include "desktop/web_window.h"

#include <fmt/format.h>

#include "desktop/asset_scheme.h"
#include "toolkit/fs/atomic_write.h"

namespace desktop {

namespace {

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
  g_object_unref(css);
}

}  // namespace

WebWindow::WebWindow(const shell::WindowOptions& options, UiThread& ui) : ui_(ui) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, options.name.c_str());
  gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
  GdkGeometry geometry{};
  geometry.min_width = options.min_width;
  geometry.min_height = options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
  setBackground(window_, view_, options);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
}

WebWindow::~WebWindow() = default;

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
    handler = w->on_closing_;
  }
  return handler && handler() ? TRUE : FALSE;
}

void WebWindow::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (event == WEBKIT_LOAD_STARTED && w->bridge_) w->bridge_->PageGone();
}

void WebWindow::Load(Bridge& bridge) {
  bridge_ = &bridge;
  bridge.Attach(webkit_web_view_get_user_content_manager(view_));
  if (!probe_path_.empty()) bridge.OnAnswered([this] { probe(); });
  webkit_web_view_load_uri(view_, kStartAddress);
}

void WebWindow::ProbeInto(std::string path) {
  probe_path_ = std::move(path);
}

void WebWindow::probe() {
  if (!view_) return;
  static constexpr char kScript[] = "document.body ? document.body.innerText : ''";
  webkit_web_view_evaluate_javascript(
      view_, kScript, -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer self) {
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (!value) return;
        gchar* text = jsc_value_to_string(value);
        (void)toolkit::fs::atomicWriteFile(base::Context::Background(),
                                           static_cast<WebWindow*>(self)->probe_path_,
                                           text ? text : "", 0644);
        g_free(text);
        g_object_unref(value);
      },
      this);
}

}  // namespace desktop
