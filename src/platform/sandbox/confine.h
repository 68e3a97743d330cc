// The tool worker's confinement, layer by layer: no_new_privs, the worker's resource limits,
// Landlock beneath its workspace (where the kernel has it) and the system-call filter. Applied
// by the worker itself once everything it needs outside the workspace is loaded, before it
// reads its arguments and runs the tool.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/sandbox/landlock.h"

namespace platform::sandbox {

// Applies every layer to this process, which must have one thread. Only Landlock may be
// missing (an old kernel, or switched off at boot): that is no error, the layers say so. Any
// other failure is an error, "sandbox: <layer>: <cause>", and the worker must not go on.
// `preimageDir`, when not empty, is the one folder beyond the workspace the worker may write
// beneath: its call's entry of the pre-image store.
base::Result<LandlockLayers> ConfineWorker(const std::string& workspace,
                                           const std::string& preimageDir = {});

// What a worker started now would get, probed once from the desktop; and the host's one line
// about it: "sandbox: landlock abi=11 (files, network, scopes), seccomp, limits" or
// "sandbox: landlock unavailable, seccomp, limits".
struct KernelSandbox {
  int landlockAbi = 0;
  bool landlock() const { return landlockAbi > 0; }
};
KernelSandbox ProbeKernelSandbox();
std::string DescribeSandbox(const KernelSandbox& probe);

}  // namespace platform::sandbox
