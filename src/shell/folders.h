// Where the desktop keeps each of its files, and their move out of the one folder earlier
// versions kept everything in ($XDG_CONFIG_HOME/dozerezad-odududa, which stays the settings
// folder).
//
// The layout: settings ($XDG_CONFIG_HOME/dozerezad-odududa: connection.json); state
// ($XDG_STATE_HOME/dozerezad-odududa: node-journal.db with its SQLite side files,
// node-identity.json, node-preimages/, the log, the lock); data ($XDG_DATA_HOME/dozerezad-odududa:
// node-workspace/, webkit/); cache ($XDG_CACHE_HOME/dozerezad-odududa: icons/, webkit/).
//
// The move renames, one entry at a time, and is safe to stop anywhere: the next start resumes
// it. The journal's side files go before the journal itself, so an old journal still in place
// means its move is not done, and it is finished before anything opens it. When both the old and
// the new place hold an entry (a journal made afresh there, a workspace already in use), the new
// one is used and the old one is left as it is: never two journals in use. The pre-image
// store's entries name their workspace by its whole path: they are re-rooted to the new place
// just before the workspaces' rename (node/undo/reroot.h), so that undo keeps working.
// Across file systems (rename answers EXDEV) the journal's group, the workspaces and the web
// view's data stay where they are and are used there, and the state folder's `folders.json`
// records that for every later start; caches are dropped instead.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/paths.h"

namespace shell {

struct FolderLayout {
  std::string settings;   // connection.json
  std::string state;      // the log and the lock
  std::string journal;    // node-journal.db with its side files, node-identity.json, node-preimages
  std::string workspace;  // the root of the agents' workspaces (node-workspace)
  std::string webData;    // the web view's data (its local storage)
  std::string webCache;   // the web view's cache
  std::string icons;      // the tray's icon file
};

// Where earlier versions kept their files.
struct OldPlaces {
  std::string folder;    // everything of the program's own: $XDG_CONFIG_HOME/dozerezad-odududa
  std::string webData;   // WebKit's default: $XDG_DATA_HOME/org.dozerezad.odududa
  std::string webCache;  // WebKit's default: $XDG_CACHE_HOME/org.dozerezad.odududa
};

// The record of what stays in the old places, in the state folder.
inline constexpr const char* kKeptFoldersFile = "folders.json";
// The web view's folders inside the data and the cache folder.
inline constexpr const char* kWebKitDir = "webkit";

// The layout on the program's folders when nothing stays in an old place.
FolderLayout DefaultLayout(const platform::ProgramFolders& folders);

// The old places as the environment names them now (the web view's by the window's class name).
base::Result<OldPlaces> FindOldPlaces(const platform::ProgramFolders& folders);

// True when an old place holds something MoveOldFiles would move or drop (the caller takes the
// old folder's lock before it moves anything, so that an earlier version still running keeps
// its files).
bool HasOldFiles(const platform::ProgramFolders& folders, const OldPlaces& old);

// Called before each step with its name (the entry's name); returning false stops the move
// there, as a crash would (tests).
using MoveStepHook = std::function<bool(std::string_view step)>;

// Moves what the old places hold into the layout and returns the layout to use. Every step is
// logged ("folders: moved A to B"). A failure other than EXDEV is "folders: rename A to B: …",
// and nothing is opened on a half-moved journal.
base::Result<FolderLayout> MoveOldFiles(const platform::ProgramFolders& folders,
                                        const OldPlaces& old, const MoveStepHook& hook = {});

}  // namespace shell
