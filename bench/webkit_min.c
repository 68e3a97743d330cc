/* The reference of the desktop benchmarks: the least a GTK + WebKitGTK program does to show a
 * page. One window of the desktop's size, a one-line HTML page, and the page's text copied to
 * $DZ_PAGE_PROBE_FILE once it has loaded (the same hook the desktop offers). SIGTERM ends it.
 * Built by the benchmark scripts, not by the project's build. */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char* probe_path;

static void text_ready(GObject* source, GAsyncResult* result, gpointer unused) {
  (void)unused;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, NULL);
  if (!value) return;
  char* text = jsc_value_to_string(value);
  g_file_set_contents(probe_path, text ? text : "", -1, NULL); /* written, then renamed */
  g_free(text);
  g_object_unref(value);
}

static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer unused) {
  (void)unused;
  if (event == WEBKIT_LOAD_FINISHED && probe_path)
    webkit_web_view_evaluate_javascript(view, "document.body.innerText", -1, NULL, NULL, NULL,
                                        text_ready, NULL);
}

static gboolean quit(gpointer unused) {
  (void)unused;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  probe_path = g_getenv("DZ_PAGE_PROBE_FILE");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_unix_signal_add(SIGTERM, quit, NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<p>Dozerezad Odududa</p>", NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
