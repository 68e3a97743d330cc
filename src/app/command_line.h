// The informational switches: `--version` and `--help`, each honoured only as the one and only
// argument. Any other command line leaves the choice of mode to the entry point.
#pragma once

#include <optional>

namespace app {

// Prints the version or the usage for a command line that is exactly `--version` or `--help`
// and returns the exit code; nullopt for every other command line.
std::optional<int> RunInfoSwitch(int argc, char** argv);

}  // namespace app
