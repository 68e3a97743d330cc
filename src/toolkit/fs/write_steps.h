// Named points in the writing tools' work at which a test program can stop the worker, to
// prove that a kill at any of them leaves the file and its pre-image consistent.
//
// The points, in the order a write passes them: for each of the pre-image's two files
// ("preimage before" when there were bytes to keep, then "preimage entry") and for the tool's
// own replace ("replace"), "<what>: open", ": write", ": chmod", ": sync", ": close" and
// ": rename", each just before that step of the all-or-nothing replace; "preimage folder sync"
// before the store's folder is flushed, "preimage done" once the pre-image is complete (before
// any folder of the path is made) and "replace done" once the file has been replaced.
//
// The product installs no hook: only a test program's own main does (node/worker/testing), so
// nothing a call carries, its arguments or its environment, can stop a worker of the product.
// Without a hook each point costs one test of a pointer.
#pragma once

#include <functional>
#include <string_view>

#include "platform/files.h"

namespace toolkit::fs {

using WriteStepHook = void (*)(std::string_view point);

// Installs the process's hook (null: none). Called once, before any tool runs.
void SetWriteStepHook(WriteStepHook hook);

// Tells the hook, when one is installed, that the work has reached `point`.
void ReachWriteStep(std::string_view point);

// A platform::ReplaceOptions::reached that reports "<what>: <step>"; empty without a hook.
std::function<void(platform::ReplaceStep)> ReplaceSteps(std::string_view what);

}  // namespace toolkit::fs
