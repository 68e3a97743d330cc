// Choosing the files a grep over a directory searches.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "toolkit/fs/beneath.h"

namespace toolkit::fs {

// Whether a path counts as text by its extension: the text from the last "." of its last
// element ("/" and "\" both separate elements), lower-cased, is one of a fixed list. A name
// without a dot has no extension, so "Makefile" is not text while ".gitignore" is.
bool isTextFile(std::string_view path);

// Gathers the files below `root` (an approved directory) that grep searches: a depth-first
// walk, each directory opened beneath the root as the kernel resolves it, that never follows a
// link and never enters a directory named in skipDirs (the root
// included); entries that cannot be read are passed over. A file is taken when `include` is
// empty or glob-matches its name, and its extension counts as text. Links met on the way are
// taken like files (opening them later refuses the link). Every 128th file visited polls `ctx`;
// a cancelled context ends the walk early. The result is sorted in byte order.
// The files are given as absolute paths.
std::vector<std::string> collectFiles(const base::Context& ctx, const PathBeneath& root,
                                      std::string_view include);

}  // namespace toolkit::fs
