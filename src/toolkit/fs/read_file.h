// read_file: a window of a text file's lines, each prefixed with its number, in a tagged frame.
#pragma once

#include <memory>

#include "toolkit/fs/fsguard.h"
#include "toolkit/tool.h"

namespace toolkit::fs {

std::unique_ptr<Tool> NewReadFileTool(std::shared_ptr<const FsGuard> guard);

}  // namespace toolkit::fs
