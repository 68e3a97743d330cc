// edit_file: replaces text inside an existing file — exactly one occurrence, or all of them on
// request — with a tolerant fallback when the exact text is not in the file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/fs/fsguard.h"
#include "toolkit/tool.h"

namespace toolkit::fs {

std::unique_ptr<Tool> NewEditFileTool(std::shared_ptr<const FsGuard> guard);

// Replaces one occurrence of `old_text` in `content` by `new_text`, trying in turn: the exact
// text; the text with white space trimmed from both ends (of it and of the content); the text
// with typographic quotes made straight and tabs made four spaces (in both). The first
// occurrence found wins. Returns the new content, or nothing when no step found a place.
//
// A text of white space alone is only replaced where it occurs exactly: trimmed, it would name
// every position. A tolerant match that would start or end inside the four spaces standing for
// one tab is passed over, so a tab is replaced whole or not at all.
std::optional<std::string> fuzzyReplace(std::string_view content, std::string_view old_text,
                                        std::string_view new_text);

// `text` with U+201C and U+201D made ", U+2018 and U+2019 made ', and each tab four spaces.
std::string normalizeQuotes(std::string_view text);

}  // namespace toolkit::fs
