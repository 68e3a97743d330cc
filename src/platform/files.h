// Whole files: reading one into memory, and replacing one all or nothing.
//
// A replacement writes the new content into a temporary file beside the target (same folder,
// so the final rename never crosses file systems), sets its bits, flushes it to stable storage
// and renames it onto the target in one step. A reader therefore sees either the old file or
// the whole new one, and the temporary file is removed on every way out.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// The whole file at `path`, read into one buffer sized from the file's length. Failures carry
// the call and the path: "open /x: Permission denied", "stat …", "read …".
base::Result<std::string> ReadFile(const std::string& path);
// The same, with nullopt (and no error) when there is no such file.
base::Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

// The temporary files of WriteFileAtomic start with this prefix, followed by a random number.
inline constexpr std::string_view kTempFilePrefix = ".quillmere-tmp-";

// The steps of a replacement, in their order.
enum class ReplaceStep { Open, Write, Chmod, Sync, Close, Cancelled, Rename };

struct ReplaceOptions {
  // The temporary file is "<folder>/<tempPrefix><random decimal number><tempSuffix>".
  std::string_view tempPrefix = kTempFilePrefix;
  std::string_view tempSuffix;
  // Exactly the permission bits the new file gets (not narrowed by the umask).
  mode_t mode = 0600;
  // Asked after the new file is complete and before the rename; true leaves the target
  // untouched (step Cancelled).
  std::function<bool()> cancelled;
  // Told of each step (Open, Write, Chmod, Sync, Close, Rename) just before it is taken, so
  // that a test program can stop the process there (toolkit/fs/write_steps.h).
  std::function<void(ReplaceStep)> reached;
};

// Which step failed, the file it acted on and the system's error number. For Open, `file` is
// the name tried, or "<folder>/<prefix>*<suffix>" when every random name was taken (EEXIST); a
// path with a NUL byte fails at Open with EINVAL and `file` the path.
struct ReplaceFailure {
  ReplaceStep step;
  std::string file;
  int err = 0;
};

std::expected<void, ReplaceFailure> ReplaceFile(const std::string& path, std::string_view data,
                                                const ReplaceOptions& options);

// The same for the file `name` (one name, no "/") of the folder open as `dirFd`: the temporary
// file is made in that folder and renamed onto `name` there, so neither step looks a path up
// again. `path` is the file's whole path, used only in the failure (as ReplaceFile's `path`).
std::expected<void, ReplaceFailure> ReplaceFileAt(int dirFd, const std::string& name,
                                                  const std::string& path, std::string_view data,
                                                  const ReplaceOptions& options);

// The failure's text: the call named by the step, the file and the system's text ("open
// /d/.quillmere-tmp-17: No such file or directory", "write …", "chmod …", "sync …", "close …");
// a rename names both files ("rename <temporary> <path>: Is a directory").
base::Error ReplaceError(const std::string& path, const ReplaceFailure& failure);

// The next piece of a file written piece by piece; an empty piece ends it. Its error ends the
// replacement.
using PieceSource = std::function<base::Result<std::string_view>()>;

// ReplaceFile with the content taken from `next` piece by piece, so that no more than one piece
// is held at a time (a download of any size). The temporary file is removed on every failure,
// `next`'s own included, which is returned as it is; the replacement's failures are
// ReplaceError's texts, a cancel before the rename "replace <path>: cancelled". The temporary
// is locked (flock) from its making until after the rename, so that RemoveStaleTemporaries
// never takes one being written, in this process or another.
base::Status ReplaceFileFrom(const std::string& path, const PieceSource& next,
                             const ReplaceOptions& options);

// Removes from `folder` the temporaries of ReplaceFileFrom that a process ending midway left
// behind: the entries named `prefix`, 1 to 10 digits and `suffix`, that are regular files of
// this user and not locked by a replacement under way (symbolic links, folders and anything
// else are left). How many went; a folder that cannot be read is "open <folder>: …".
base::Result<int> RemoveStaleTemporaries(const std::string& folder, std::string_view prefix,
                                         std::string_view suffix);

// ReplaceFile with the default temporary names and the bits `mode`; a failure as ReplaceError.
base::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace platform
