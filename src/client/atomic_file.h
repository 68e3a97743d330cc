// Small state files are replaced atomically (platform::ReplaceFile): the new content goes to a
// fresh temporary file in the same folder, is flushed to disk, and is renamed onto the target
// in one step. A failed save leaves the previous file untouched, and the temporary file is
// removed on every way out.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace client {

// Creates the file's folder first (mode 0700); the file gets mode 0600. `area` starts every
// error message ("profile" gives "profile tmp: ..."); `tempPattern` names the temporary file,
// its "*" replaced by random digits (".connection-*.json.tmp").
base::Status writeFileAtomic(const std::string& path, std::string_view content,
                             std::string_view area, std::string_view tempPattern);

}  // namespace client
