// The pre-image store after the agents' workspaces moved to another folder (an earlier
// version's files moved into the program's folders): each entry names its workspace by its
// whole path, twice (the program's note and the worker's entry.json), and a revert refuses an
// entry whose two names differ or whose workspace is gone. Re-rooting rewrites both to the new
// place.
#pragma once

#include <string>

#include "base/error.h"

namespace node {

// Rewrites every entry of the store at `dir` whose workspace is `from` or lies beneath it to the
// same place beneath `to`: entry.json's root first, the note last, each replaced whole. Entries
// elsewhere are left as they are; so is an entry with neither file, or whose entry.json is not
// the worker's JSON. Stopped half-way (a crash), a second call finishes it: an entry already
// rewritten is left alone. A missing store is nothing to do; a file that cannot be replaced is
// "preimage reroot: …".
base::Status RerootPreimages(const std::string& dir, const std::string& from,
                             const std::string& to);

}  // namespace node
