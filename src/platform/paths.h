// Where the program lives and keeps its state.
#pragma once

#include <string>

#include "base/error.h"

namespace platform {

// The per-user base directories of the XDG rules: the variable's value when it is an absolute
// path (a relative or empty one is ignored, as the rules say), else the default below $HOME
// (which must be absolute). The error: "neither $XDG_STATE_HOME nor $HOME are an absolute path".
base::Result<std::string> UserConfigDir();  // $XDG_CONFIG_HOME, else $HOME/.config
base::Result<std::string> UserStateDir();   // $XDG_STATE_HOME, else $HOME/.local/state
base::Result<std::string> UserDataDir();    // $XDG_DATA_HOME, else $HOME/.local/share
base::Result<std::string> UserCacheDir();   // $XDG_CACHE_HOME, else $HOME/.cache

// The program's folder name inside each base directory.
inline constexpr const char* kProgramFolder = "dozerezad-odududa";

// The program's folders, each "dozerezad-odududa" inside its base directory: settings
// (connection.json), state (the journal, the device identity, the log, the lock), data (the
// agents' workspaces, the web view's data) and cache.
struct ProgramFolders {
  std::string config;
  std::string state;
  std::string data;
  std::string cache;
};

// The four folders as the environment places them now; nothing is created.
base::Result<ProgramFolders> FindProgramFolders();

// FindProgramFolders(), each folder created with its missing parents (mode 0700; an existing
// folder is no error).
base::Result<ProgramFolders> MakeProgramFolders();

// The program's settings folder "dozerezad-odududa" inside UserConfigDir(), created with its
// missing parents (mode 0700).
base::Result<std::string> ConfigDir();

// The program's state folder "dozerezad-odududa" inside UserStateDir(), created with its
// missing parents (mode 0700).
base::Result<std::string> StateDir();

// The log file in StateDir(); every line of the logger goes there from the call on (rotated at
// 5 MB, three files kept).
base::Status LogToStateFolder();

// Creates `path` and its missing parents with the given mode (narrowed by the umask, as mkdir
// does), as `mkdir -p` does; an existing directory is fine, an existing entry that is not one is
// an error ("mkdir /a/file: Not a directory").
base::Status MakeDirs(const std::string& path, unsigned mode);

// The absolute path of the running executable (/proc/self/exe).
base::Result<std::string> ExecutablePath();

}  // namespace platform
