// list_dir: the entries of a directory (optionally its whole tree) with their sizes.
#pragma once

#include <memory>

#include "toolkit/fs/fsguard.h"
#include "toolkit/tool.h"

namespace toolkit::fs {

std::unique_ptr<Tool> NewListDirTool(std::shared_ptr<const FsGuard> guard);

// One listed entry: a directory as its name and "/", anything else as the name padded to 60
// characters (UTF-8 code points), a space and the size right-aligned in 10 columns; the name
// alone when there is no size.
std::string formatEntry(std::string_view name, bool isDir, const int64_t* size);
// The same, appended to `out`.
void appendEntry(std::string& out, std::string_view name, bool isDir, const int64_t* size);

}  // namespace toolkit::fs
