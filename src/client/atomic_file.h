// Small state files are replaced atomically: the new content goes to a fresh temporary file in
// the same folder, is flushed to disk, and is renamed onto the target in one step. A failed
// save leaves the previous file untouched, and the temporary file is removed on every way out.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace client {

// `area` starts every error message ("profile" gives "profile tmp: ..."); `tempPattern` names
// the temporary file, its "*" replaced by random digits (".connection-*.json.tmp").
base::Status writeFileAtomic(const std::string& path, std::string_view content,
                             std::string_view area, std::string_view tempPattern);

// Reads the whole file. A missing file gives found == false and no error; other failures are
// returned with the system call and path in the message ("open /x: permission denied").
struct FileContent {
  bool found = false;
  std::string bytes;
};
base::Result<FileContent> readWholeFile(const std::string& path);

// The error of a failed system call: "<op> <path>: <strerror(errno)>".
base::Error sysError(std::string_view op, std::string_view path, int err);

}  // namespace client
