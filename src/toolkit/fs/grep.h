// grep: searches file contents with a regular expression and answers with the matching lines,
// the files that match, or per-file counts.
#pragma once

#include <memory>

#include "toolkit/fs/fsguard.h"
#include "toolkit/tool.h"

namespace toolkit::fs {

std::unique_ptr<Tool> NewGrepTool(std::shared_ptr<const FsGuard> guard);

}  // namespace toolkit::fs
