// The desktop half of the program: a shared object carried inside the executable and loaded
// from memory, so that one file holds both halves and the tool worker maps neither GTK nor
// WebKitGTK nor the network libraries.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/paths.h"

namespace app {

// The module's entry: runs the desktop application over the program's folders (made by the
// executable) and returns the process exit code.
using DesktopMain = int (*)(int argc, char** argv, const platform::ProgramFolders* folders);
inline constexpr const char* kDesktopMainSymbol = "dz_desktop_main";

// Loads the embedded module (and with it GTK, WebKitGTK and the rest). Fails with the loader's
// text when a library it needs is missing.
base::Result<DesktopMain> LoadDesktopModule();

// Shows a message in a GTK dialog when GTK itself can be loaded and a display opened, for
// fatal errors met before the module is in place. False when no dialog could be shown.
bool ShowDialogWithoutModule(std::string_view caption, std::string_view message);

}  // namespace app
