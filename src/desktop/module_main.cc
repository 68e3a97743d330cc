// The desktop module's one exported function, called by the executable once it has loaded the
// module and made the program's folders.
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/log.h"
#include "desktop/assembly.h"
#include "desktop/autostart.h"
#include "platform/fatal.h"
#include "platform/paths.h"
#include "platform/system_journal.h"

namespace {

void gtkFatalDialog(std::string_view caption, std::string_view message) {
  std::string text(message), title(caption);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int dz_desktop_main(
    int argc, char** argv, const platform::ProgramFolders* folders) {
  // The start at login's argument, as the first one; any other argument is ignored.
  bool in_tray = argc >= 2 && std::strcmp(argv[1], desktop::kStartInTrayArgument) == 0;
  // The launcher's activation token, read before GTK starts: GDK takes DESKTOP_STARTUP_ID out
  // of the environment then.
  std::string activation_token;
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"})
    if (const char* value = std::getenv(name); value && *value && activation_token.empty())
      activation_token = value;
  // Fatal messages get a dialog whenever a display can be opened.
  if (gtk_init_check(nullptr, nullptr)) platform::SetFatalDialog(gtkFatalDialog);
  // The module's lines go to the log file as well (its logger is its own, not the executable's).
  if (auto st = platform::LogToStateFolder(); !st) base::log::Logf("log file: {}", st.error());
  // And to the systemd journal when nobody reads standard error (started from the menu).
  if (auto j = platform::LogToJournalWithoutTerminal(); !j) base::log::Logf("{}", j.error());
  return desktop::RunApplication(*folders, in_tray, activation_token);
}
