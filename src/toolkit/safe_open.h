// Opening files that a path check has approved without letting a symbolic link swapped into the
// last component redirect the open.
//
// On Linux the open uses O_NOFOLLOW (a link in the last component fails with ELOOP) and
// O_NONBLOCK (cleared again at once) so that a FIFO without a writer cannot hang it. The file
// tools use the *At forms, on a folder opened beneath the workspace (fs/beneath.h). There is no
// readers-only sharing mode here: writers in this kit replace files by an atomic rename, so a
// reader keeps seeing the complete old file or opens the complete new one.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace toolkit {

// The most bytes SafeReadFile returns.
inline constexpr int64_t kMaxSafeReadBytes = 104857600;

// Opens an existing file or directory for reading. `path` must be absolute. Errors:
// "safe open requires absolute path: <path>", "safe open <path>: <system error text>".
base::Result<platform::UniqueFd> SafeOpenFile(const std::string& path);

// An open regular file and its size in bytes when it was opened.
struct OpenRegularFile {
  platform::UniqueFd fd;
  int64_t size = 0;
};

// Opens like SafeOpenFile, but only a regular file, and the file `name` (one path element) of
// the directory open as `dirFd`; `path` is the file's whole path, for the error texts. The
// descriptor keeps O_NONBLOCK, which has no effect on regular files, so searches over many
// files spend no call on clearing it. Errors besides the open's: "stat <path>: ...", "<path> is
// a <kind>, not a regular file" (the kind as fs::FileKind names it: "FIFO", "character device",
// "socket" ...).
base::Result<OpenRegularFile> SafeOpenRegularFileAt(int dirFd, const std::string& name,
                                                    const std::string& path);

// Reads a whole regular file of at most kMaxSafeReadBytes bytes through SafeOpenFile. Errors
// besides the open's: "stat <path>: ...", "<path> is a directory", "<path> is a <kind>, not a
// regular file", "read <path>: ...", "<path> exceeds maximum readable size (104857600 bytes)".
base::Result<std::string> SafeReadFile(const std::string& path);

// Reads like SafeReadFile, the file `name` (one path element) of the directory open as `dirFd`;
// `path` is the file's whole path, for the error texts. A FIFO, device or socket is refused
// before it is opened.
base::Result<std::string> SafeReadFileAt(int dirFd, const std::string& name,
                                         const std::string& path);

}  // namespace toolkit
