// Opening a file in a test as read_file opens the file it reads, for the calls that take the
// tool's descriptor (the read-tracking table, the fingerprint).
#pragma once

#include <fcntl.h>

#include <string>

#include "platform/unique_fd.h"
#include "toolkit/fs/beneath.h"
#include "toolkit/fs/fsguard.h"

namespace toolkit::testing {

// Opens `path`, an absolute path below `workspace`, beneath the workspace's descriptor: the
// last name is looked up in its folder without following it, and the open does not block.
// Invalid when any step fails.
inline platform::UniqueFd OpenAsReadFile(const std::string& workspace, const std::string& path) {
  auto at = fs::PathBeneath::Of(*fs::NewFsGuard(workspace), path);
  if (!at) return platform::UniqueFd();
  auto entry = at->Parent();
  if (!entry) return platform::UniqueFd();
  return platform::UniqueFd(::openat(entry->dir.get(), entry->name.c_str(),
                                     O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace toolkit::testing
