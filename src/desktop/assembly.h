// The desktop application from the object graph to the farewell line: the host with its
// window, tray and toasts, the run, and the orderly end.
#pragma once

#include <string>

namespace desktop {

// Runs the application over `data_dir` and returns the exit code; fatal failures end the
// process through fatalf.
int RunApplication(const std::string& data_dir);

}  // namespace desktop
