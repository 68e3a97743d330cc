// The all-or-nothing file write shared by write_file, generate_file and edit_file, and the
// other pieces these writing tools share: directory creation, the permission bits a rewritten
// file keeps, and holding a path's change lock.
//
// The new content goes into a temporary file beside the target (same folder, so the final
// rename never crosses file systems), is flushed to stable storage and then renamed onto the
// target in one step. A reader therefore sees either the old file or the whole new one, and the
// temporary file is removed on every way out, so a failed write leaves nothing behind.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "toolkit/fs/file_state.h"

namespace toolkit::fs {

// Every temporary file's name starts with this prefix, followed by a random decimal number.
inline constexpr std::string_view kTempFilePrefix = ".quillmere-tmp-";

// Replaces the file at `path` with `data`. The new file gets exactly the permission bits `perm`
// (not narrowed by the umask). A context that has ended before the write, or before the final
// rename, leaves the target untouched and returns the context's error. Failures carry the
// failing call, the file and the system's text ("rename a b: Is a directory").
base::Status atomicWriteFile(const base::Context& ctx, const std::string& path,
                             std::string_view data, mode_t perm);

// Creates `dir` and every missing parent with `perm` (narrowed by the umask, as mkdir does).
// An existing directory is success; an existing entry that is not a directory is an error.
base::Status makeDirAll(const std::string& dir, mode_t perm);

// The permission bits of the regular file at `path` (links followed), or `fallback` when there
// is no such file. Rewriting a file keeps its bits, so an executable script stays executable.
mode_t permissionsOr(const std::string& path, mode_t fallback);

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
