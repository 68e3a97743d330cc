#include "desktop/quit_dialogs.h"

#include <gtk/gtk.h>

#include <atomic>

namespace desktop {

namespace {

std::atomic<bool> quitting{false};

}  // namespace

void CancelDialogsForQuit() {
  quitting = true;
  // A response may destroy its dialog (WebKit's chooser is unreferenced on it): the list is
  // held while it is walked.
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) g_object_ref(w->data);
  for (GList* w = windows; w; w = w->next) {
    if (GTK_IS_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CANCEL);
  }
  g_list_free_full(windows, g_object_unref);
}

bool QuitRequested() {
  return quitting;
}

}  // namespace desktop
