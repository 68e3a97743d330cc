// Where the program lives and keeps its state.
#pragma once

#include <string>

#include "base/error.h"

namespace platform {

// The per-user configuration directory: $XDG_CONFIG_HOME when set (it must be absolute), else
// $HOME/.config.
base::Result<std::string> UserConfigDir();

// The data directory "dozerezad-odududa" inside UserConfigDir(), created with its missing
// parents (mode 0700; an existing folder is no error).
base::Result<std::string> DataDir();

// Creates `path` and its missing parents with the given mode; an existing directory is fine.
base::Status MakeDirs(const std::string& path, unsigned mode);

// The absolute path of the running executable (/proc/self/exe).
base::Result<std::string> ExecutablePath();

}  // namespace platform
