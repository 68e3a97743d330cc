// write_file: writes text to any path the guard allows, creating missing parent folders, and
// replaces an existing file all at once.
#pragma once

#include <memory>

#include "toolkit/fs/fsguard.h"
#include "toolkit/tool.h"

namespace toolkit::fs {

std::unique_ptr<Tool> NewWriteFileTool(std::shared_ptr<const FsGuard> guard);

}  // namespace toolkit::fs
