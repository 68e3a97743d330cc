// The desktop application from the object graph to the farewell line: the host with its
// window, tray and toasts, the run, and the orderly end.
#pragma once

#include <string>

#include "platform/paths.h"

namespace desktop {

// Runs the application over the program's folders (the files of earlier versions moved into
// them first, shell/folders.h) and returns the exit code; fatal failures end the process
// through fatalf. `in_tray`: the window waits in the tray instead of showing (the start
// at login); with no tray to bring it back it shows anyway. `activation_token`: this start's
// XDG_ACTIVATION_TOKEN or DESKTOP_STARTUP_ID, read before GTK removes it, handed to a running
// program that this start activates instead.
int RunApplication(const platform::ProgramFolders& folders, bool in_tray = false,
                   const std::string& activation_token = "");

}  // namespace desktop
