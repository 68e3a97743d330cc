// The desktop mode's start-up: the requirement check, the program's folders, then the assembly.
#pragma once

namespace app {

// The first line of the requirement message names what is missing and how to install it.
extern const char* const kDesktopRequirementMessage;

// Runs the desktop application and returns the process exit code; fatal start-up errors end
// the process through fatalf.
int RunDesktop(int argc, char** argv);

}  // namespace app
