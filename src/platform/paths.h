// Where the program lives and keeps its state.
#pragma once

#include <string>

#include "base/error.h"

namespace platform {

// The per-user configuration directory: $XDG_CONFIG_HOME when set (it must be absolute), else
// $HOME/.config.
base::Result<std::string> UserConfigDir();

// The per-user state directory: $XDG_STATE_HOME when it is an absolute path (a relative one is
// ignored, as the XDG rules say), else $HOME/.local/state.
base::Result<std::string> UserStateDir();

// The program's state folder "dozerezad-odududa" inside UserStateDir(), created with its
// missing parents (mode 0700).
base::Result<std::string> StateDir();

// The log file in StateDir(); every line of the logger goes there from the call on (rotated at
// 5 MB, three files kept).
base::Status LogToStateFolder();

// The data directory "dozerezad-odududa" inside UserConfigDir(), created with its missing
// parents (mode 0700; an existing folder is no error).
base::Result<std::string> DataDir();

// Creates `path` and its missing parents with the given mode (narrowed by the umask, as mkdir
// does), as `mkdir -p` does; an existing directory is fine, an existing entry that is not one is
// an error ("mkdir /a/file: Not a directory").
base::Status MakeDirs(const std::string& path, unsigned mode);

// The absolute path of the running executable (/proc/self/exe).
base::Result<std::string> ExecutablePath();

}  // namespace platform
