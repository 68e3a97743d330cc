#include "shell/folders.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "base/json.h"
#include "base/log.h"
#include "node/undo/reroot.h"
#include "platform/files.h"
#include "platform/sys_error.h"
#include "shell/graph.h"

namespace shell {
namespace {

// The window's class, which WebKit named its default folders after.
constexpr const char* kOldWebKitName = "org.dozerezad.odududa";
constexpr const char* kIconsDir = "icons";

// The journal's group in the order it moves: the journal itself last, so that while it is still
// in the old folder the move is known to be unfinished.
constexpr const char* kJournalSideSuffixes[] = {"-wal", "-shm", "-journal"};

std::string join(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isEmptyDirectory(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return false;
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

// Whether the two folders are on one file system (a rename between them can work); an entry
// that cannot be examined counts as another file system.
bool sameFileSystem(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

void syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::string parentOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// Renames `from` to `to` and makes the rename durable in both folders. False when the two are
// on different file systems (EXDEV); nothing has changed then.
base::Result<bool> renameEntry(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    if (err == EXDEV) return false;
    return base::Fail(platform::SysError(fmt::format("folders: rename {} to {}", from, to), err));
  }
  syncDirectory(parentOf(to));
  syncDirectory(parentOf(from));
  base::log::Logf("folders: moved {} to {}", from, to);
  return true;
}

// What stays in an old place: "journal" (a folder), "workspace", "webData".
base::Json readKept(const std::string& file) {
  auto text = platform::ReadFileIfExists(file);
  if (!text) {
    base::log::Logf("folders: {}; read as empty", text.error());
    return base::Json::object();
  }
  if (!*text) return base::Json::object();
  auto json = base::ParseJson(**text);
  if (!json || !json->is_object()) {
    base::log::Logf("folders: {} is not a JSON object; read as empty", file);
    return base::Json::object();
  }
  return *json;
}

// The recorded place of `key` while it is still a folder; empty otherwise.
std::string keptPlace(const base::Json& kept, const char* key) {
  auto it = kept.find(key);
  if (it == kept.end() || !it->is_string()) return "";
  std::string place = it->get<std::string>();
  return !place.empty() && place[0] == '/' && isDirectory(place) ? place : "";
}

bool stop(const MoveStepHook& hook, std::string_view step) {
  return hook && !hook(step);
}

base::Error stopped(std::string_view step) {
  return base::Errorf("folders: stopped before {}", step);
}

// The journal, its side files, the device identity and the pre-image store: the group either
// moves to `to` or stays in `from` as a whole. Returns the folder to use, or empty when
// the group stays in `from` because of another file system.
base::Result<std::string> moveJournalGroup(const std::string& from, const std::string& to,
                                           const MoveStepHook& hook) {
  const std::string oldJournal = join(from, kJournalFile);
  const bool oldHasJournal = exists(oldJournal);
  if (oldHasJournal && exists(join(to, kJournalFile))) {
    base::log::Logf("folders: {} is in use; {} is left as it is", join(to, kJournalFile),
                    oldJournal);
    return to;
  }
  std::vector<std::string> names = {kPreimageDir, kNodeIdentityFile};
  for (const char* suffix : kJournalSideSuffixes)
    names.push_back(kJournalFile + std::string(suffix));
  names.push_back(kJournalFile);
  std::vector<std::string> pending;
  for (const std::string& name : names) {
    if (!exists(join(from, name))) continue;
    const bool side = name != kJournalFile && name.starts_with(kJournalFile);
    // A side file without its journal is nothing SQLite would read; it is left alone.
    if (side && !oldHasJournal) continue;
    if (!side && name != kJournalFile && exists(join(to, name))) {
      base::log::Logf("folders: {} is in use; {} is left as it is", join(to, name),
                      join(from, name));
      continue;
    }
    pending.push_back(name);
  }
  if (pending.empty()) return to;
  if (!sameFileSystem(from, to)) return std::string();
  bool moved = false;
  for (const std::string& name : pending) {
    if (stop(hook, name)) return base::Fail(stopped(name));
    bool renamed = TRY(renameEntry(join(from, name), join(to, name)));
    if (renamed) {
      moved = true;
      continue;
    }
    if (moved)
      return base::Fail(base::Errorf("folders: rename {} to {}: part of the folder moved, {}",
                                     join(from, name), join(to, name),
                                     "the rest is on another file system"));
    return std::string();
  }
  return to;
}

// What must follow a folder that moves: called with the old and the new place before the rename,
// and with the two swapped when the rename fails.
using Follow = std::function<base::Status(const std::string& from, const std::string& to)>;

// A folder moved whole (the workspaces, the web view's data). Returns the place to use.
base::Result<std::string> moveFolder(const std::string& from, const std::string& to,
                                     const MoveStepHook& hook, const Follow& follow = {}) {
  if (!exists(from)) return to;
  if (exists(to) && !isEmptyDirectory(to)) {
    base::log::Logf("folders: {} is in use; {} is left as it is", to, from);
    return to;
  }
  if (sameFileSystem(parentOf(from), parentOf(to))) {
    if (stop(hook, std::filesystem::path(from).filename().string()))
      return base::Fail(stopped(std::filesystem::path(from).filename().string()));
    if (follow) TRY(follow(from, to));
    // rename(2) replaces an empty folder.
    if (TRY(renameEntry(from, to))) return to;
    if (follow) TRY(follow(to, from));
  }
  base::log::Logf("folders: {} is on another file system than {}: it stays and is used there", from,
                  parentOf(to));
  return from;
}

// A cache: moved when it can be, dropped otherwise (it is made again).
void moveOrDropCache(const std::string& from, const std::string& to) {
  if (!exists(from)) return;
  if (!exists(to) && sameFileSystem(parentOf(from), parentOf(to))) {
    auto renamed = renameEntry(from, to);
    if (renamed && *renamed) return;
  }
  std::error_code ec;
  std::filesystem::remove_all(from, ec);
  if (ec)
    base::log::Logf("folders: remove {}: {}", from, ec.message());
  else
    base::log::Logf("folders: removed the cache {}", from);
}

}  // namespace

FolderLayout DefaultLayout(const platform::ProgramFolders& f) {
  FolderLayout l;
  l.settings = f.config;
  l.state = f.state;
  l.journal = f.state;
  l.workspace = join(f.data, kWorkspaceDir);
  l.webData = join(f.data, kWebKitDir);
  l.webCache = join(f.cache, kWebKitDir);
  l.icons = join(f.cache, kIconsDir);
  return l;
}

base::Result<OldPlaces> FindOldPlaces(const platform::ProgramFolders& f) {
  OldPlaces old;
  old.folder = f.config;
  old.webData = join(TRY(platform::UserDataDir()), kOldWebKitName);
  old.webCache = join(TRY(platform::UserCacheDir()), kOldWebKitName);
  return old;
}

bool HasOldFiles(const platform::ProgramFolders&, const OldPlaces& old) {
  std::vector<std::string> names = {kJournalFile,  kNodeIdentityFile, kPreimageDir,
                                    kWorkspaceDir, kIconsDir,         "lock"};
  for (const char* suffix : kJournalSideSuffixes)
    names.push_back(kJournalFile + std::string(suffix));
  for (const std::string& name : names)
    if (exists(join(old.folder, name))) return true;
  return exists(old.webData) || exists(old.webCache);
}

base::Result<FolderLayout> MoveOldFiles(const platform::ProgramFolders& f, const OldPlaces& old,
                                        const MoveStepHook& hook) {
  FolderLayout layout = DefaultLayout(f);
  const std::string recordFile = join(f.state, kKeptFoldersFile);
  const base::Json recorded = readKept(recordFile);
  base::Json kept = base::Json::object();

  if (std::string place = keptPlace(recorded, "journal"); !place.empty()) {
    layout.journal = place;
  } else {
    std::string to = TRY(moveJournalGroup(old.folder, f.state, hook));
    if (to.empty()) {
      base::log::Logf("folders: {} is on another file system than {}: the journal stays in {}",
                      old.folder, f.state, old.folder);
      layout.journal = old.folder;
    }
  }
  if (layout.journal != f.state) kept["journal"] = layout.journal;

  if (std::string place = keptPlace(recorded, "workspace"); !place.empty())
    layout.workspace = place;
  else
    // The pre-image store names each entry's workspace by its whole path: re-rooted first, so
    // that the entries revert at the new place (a second start after a crash re-roots again).
    layout.workspace = TRY(moveFolder(join(old.folder, kWorkspaceDir), layout.workspace, hook,
                                      [store = join(layout.journal, kPreimageDir)](
                                          const std::string& from, const std::string& to) {
                                        return node::RerootPreimages(store, from, to);
                                      }));
  if (layout.workspace != join(f.data, kWorkspaceDir)) kept["workspace"] = layout.workspace;

  if (std::string place = keptPlace(recorded, "webData"); !place.empty())
    layout.webData = place;
  else
    layout.webData = TRY(moveFolder(old.webData, layout.webData, hook));
  if (layout.webData != join(f.data, kWebKitDir)) kept["webData"] = layout.webData;

  moveOrDropCache(old.webCache, layout.webCache);
  moveOrDropCache(join(old.folder, kIconsDir), layout.icons);

  if (kept != recorded) {
    if (kept.empty()) {
      if (::unlink(recordFile.c_str()) != 0 && errno != ENOENT)
        base::log::Logf("folders: {}", platform::SysError("unlink", recordFile, errno));
    } else if (auto st = platform::WriteFileAtomic(recordFile, kept.dump(2) + "\n", 0600); !st) {
      // Without the record the next start finds the same file systems and decides the same.
      base::log::Logf("folders: {}", st.error());
    }
  }
  return layout;
}

}  // namespace shell
