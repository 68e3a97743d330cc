// grep: searches file contents with a regular expression and answers with the matching lines,
// the files that match, or per-file counts.
#pragma once

#include <memory>

#include "toolkit/fs/fsguard.h"
#include "toolkit/tool.h"

namespace toolkit::fs {

// `threads` is the most threads that search files at once: 0 means one per processor this
// process may run on (at most 8). The answer does not depend on it.
std::unique_ptr<Tool> NewGrepTool(std::shared_ptr<const FsGuard> guard, unsigned threads = 0);

}  // namespace toolkit::fs
