// Opening the paths the guard approved as the kernel resolves them, beneath an open descriptor
// of the folder they were approved under (the workspace). The guard's check is made on names;
// if another process swaps a folder on the way for a link between the check and the use, the
// kernel's resolution still cannot leave that folder, so the swap finds nothing outside.
//
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS does the resolving where the kernel has
// it. Where it does not (ENOSYS before Linux 5.6) or a system-call filter refuses it (EPERM),
// the path is walked one name at a time from the descriptor with O_NOFOLLOW | O_DIRECTORY: a
// link met on the way is refused instead of followed, which is as race-free and stricter. The
// first call decides and the choice is kept. The last name is never followed when it is a
// link (O_NOFOLLOW), either way.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"
#include "toolkit/fs/fsguard.h"

namespace toolkit::fs {

// Makes every later open use the descriptor walk (true), or lets the next call decide again
// between openat2 and the walk (false). For tests, which run their cases both ways.
void ForceDescriptorWalk(bool on);
// True once a call has found openat2 usable and the walk is not forced.
bool UsesOpenat2();

// Opens `rel`, names separated by "/" ("" or "." for the folder itself), beneath the folder
// open as `rootFd`, with open's `flags` (O_NOFOLLOW and O_CLOEXEC are always added) and
// `mode`. A ".." name, an absolute link, a link leading outside or a /proc magic link fails
// (EXDEV, ELOOP or ENOTDIR). Returns the descriptor or the errno.
std::expected<platform::UniqueFd, int> OpenBeneath(int rootFd, std::string_view rel, int flags,
                                                   mode_t mode = 0);

// One entry as the tools act on it: the folder that holds it, open (O_PATH) beneath the root,
// and its name in that folder ("." for the root itself). The *at calls on the pair look up one
// name and never follow it.
struct EntryAt {
  platform::UniqueFd dir;
  std::string name;
};

// A path the guard approved, with its root (the workspace, the allowed folder it lies in, or
// "/" in the "full" mode) open as a descriptor.
class PathBeneath {
 public:
  // Opens the root of `resolved`, an approved absolute path. Returns the errno when the root
  // cannot be opened. `makeRoot`: a root that does not exist is made first (as the writing
  // tools always made every missing folder of their path, the workspace included).
  static std::expected<PathBeneath, int> Of(const FsGuard& guard, const std::string& resolved,
                                            bool makeRoot = false);

  int Root() const { return root_.get(); }
  const std::string& RootPath() const { return rootPath_; }
  // The path below the root ("." for the root itself) and the whole path.
  const std::string& Rel() const { return rel_; }
  const std::string& Path() const { return path_; }

  // The path itself opened with `flags` (see OpenBeneath).
  std::expected<platform::UniqueFd, int> Open(int flags) const {
    return OpenBeneath(Root(), rel_, flags);
  }
  // The folder that holds the path, and its last name.
  std::expected<EntryAt, int> Parent() const;
  // The same, first creating the missing folders on the way with the bits `mode` (as mkdir -p
  // does). A failure names the folder: "mkdir <folder>: <system error text>".
  base::Result<EntryAt> MakeParents(mode_t mode) const;

  // The whole path of `rel`, a path below the root.
  std::string Join(std::string_view rel) const;
  // The path below the root of `path`, a path that starts with the root's.
  std::string RelOf(const std::string& path) const;

 private:
  platform::UniqueFd root_;
  std::string rootPath_;
  std::string rel_;
  std::string path_;
};

// The kind of a file that is not a regular one, as the tools name it: "directory", "FIFO",
// "character device", "block device", "socket", "symbolic link", "special file".
std::string_view FileKind(mode_t mode);

}  // namespace toolkit::fs
