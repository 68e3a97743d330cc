// The pre-image a writing tool leaves before it changes a file, so that the user can put the
// file back: write_file, edit_file and generate_file call TakePreimage after they have decided
// what to write and before they make any folder or replace the file.
//
// The worker is given one folder of the program's pre-image store for its call (the host made
// it; the worker may write only beneath it). Two files go there, in this order, each written
// whole through a temporary file, flushed, and the folder flushed after:
//   before      the previous bytes (absent when nothing was there or the file is too large)
//   entry.json  {"root": the folder the path lies in, "path": below it, "existed", "kept",
//                "mode", "size", "before" and "after" (SHA-256 hex; "before" "" when nothing
//                was there), "madeDirs": the folders the call will make, deepest first}
// entry.json is the entry's mark of completeness: the host trusts no entry without it, and it
// is written before the tool's own replace, so a kill at any moment leaves either no entry or a
// complete one (whose file may still hold the previous bytes: the call never got to write).
// Once the worker has ended the program stores "before" by its digest, shared with other calls
// (node/undo/preimages.h); it hashes the bytes itself and trusts no digest written here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "toolkit/fs/beneath.h"
#include "toolkit/tool.h"

namespace toolkit::fs {

// Files larger than this are not kept: the entry says "kept": false.
inline constexpr int64_t kPreimageMaxBytes = int64_t{50} << 20;

inline constexpr std::string_view kPreimageEntryFile = "entry.json";
inline constexpr std::string_view kPreimageBytesFile = "before";

// Stores the pre-image of `at` (an approved path, its root open) into ctx.preimageDir before
// the tool writes `after` there. Nothing when the context names no folder. A failure is
// returned (the tool goes on: the call is never refused for want of a pre-image).
base::Status TakePreimage(const CallContext& ctx, const PathBeneath& at, std::string_view after);

}  // namespace toolkit::fs
