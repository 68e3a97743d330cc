// The all-or-nothing file write shared by write_file, generate_file and edit_file, and the
// other pieces these writing tools share: the permission bits a rewritten file keeps, and
// holding a path's change lock. The write itself is platform::ReplaceFileAt (platform/files.h);
// folders are made beneath the workspace with PathBeneath::MakeParents (beneath.h).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "platform/files.h"
#include "toolkit/fs/file_state.h"

namespace toolkit::fs {

// Replaces the file `name` of the folder open as `dirFd` with `data` through a temporary file
// beside it, named platform::kTempFilePrefix followed by a random decimal number
// (platform::ReplaceFileAt); `path` is the file's whole path, for the failure's text. The new
// file gets exactly the permission bits `perm` (not narrowed by the umask). A context that has
// ended before the write, or before the final rename, leaves the target untouched and returns
// the context's error. Failures carry the failing call, the file and the system's text ("rename
// a b: Is a directory").
base::Status atomicWriteFileAt(const base::Context& ctx, int dirFd, const std::string& name,
                               const std::string& path, std::string_view data, mode_t perm);

// The permission bits of the regular file `name` of the folder open as `dirFd`, or `fallback`
// when there is no such file; a link is not followed (and so gets `fallback`). Rewriting a file
// keeps its bits, so an executable script stays executable.
mode_t permissionsAt(int dirFd, const std::string& name, mode_t fallback);

// Holds the read-tracking table's change lock of one path for as long as it lives, so that the
// lock is released on every way out of a tool.
class PathLockHold {
 public:
  PathLockHold(std::shared_ptr<FileStates> table, std::string path)
      : table_(std::move(table)), path_(std::move(path)) {
    table_->LockFile(path_);
  }
  PathLockHold(const PathLockHold&) = delete;
  PathLockHold& operator=(const PathLockHold&) = delete;
  ~PathLockHold() { table_->UnlockFile(path_); }

 private:
  std::shared_ptr<FileStates> table_;
  std::string path_;
};

}  // namespace toolkit::fs
