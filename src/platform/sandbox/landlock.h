// Landlock: the kernel's own check of every file access (and, on newer kernels, of TCP and of
// signals and abstract sockets), made here for the tool worker: reading and writing beneath one
// folder, nothing else. Best effort across the kernel's ABI versions: every right the running
// kernel knows is handled.
#pragma once

#include <string>

#include "base/error.h"

namespace platform::sandbox {

// The running kernel's Landlock ABI version; 0 when it has none or it is switched off.
int LandlockAbi();

// What a ruleset applied to this process confines.
struct LandlockLayers {
  int abi = 0;           // 0: the kernel has no Landlock, nothing was applied
  bool files = false;    // file access beneath the folder only
  bool network = false;  // no TCP bind or connect (ABI 4 and later)
  bool scoped = false;   // no abstract Unix socket or signal outside the process (ABI 6 and later)
};

// Confines this process (every thread it will start; call it while it has one) to `folder`:
// every file-system right beneath it, none elsewhere; no TCP; signals and abstract Unix sockets
// only within. A folder that cannot be opened leaves no file allowed at all. `alsoRead`, when
// given, may be read too (the sanitizer builds' runtime reads /proc/self); `alsoWrite`, when
// given, gets every right like `folder` (the call's own folder of the pre-image store). Needs
// no_new_privs. Without Landlock in the kernel it applies nothing and says so (abi 0).
base::Result<LandlockLayers> RestrictToFolder(const std::string& folder,
                                              const char* alsoRead = nullptr,
                                              const char* alsoWrite = nullptr);

}  // namespace platform::sandbox
