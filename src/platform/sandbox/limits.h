// Resource limits: the tool worker's own (few descriptors, no core file) and the desktop's
// (as many descriptors as the system lets it have, for many workers' pipes at once).
#pragma once

#include "base/error.h"

namespace platform::sandbox {

// The worker's descriptors: enough for grep's pool of threads, each with a file and a folder
// open, and the tools' folder walks.
inline constexpr unsigned kWorkerDescriptors = 64;

// RLIMIT_NOFILE to kWorkerDescriptors and RLIMIT_CORE to 0, soft and hard.
base::Status LimitWorker();

// Closes every descriptor above standard error.
void CloseDescriptorsAbove2();

// Raises the soft RLIMIT_NOFILE to the hard limit; returns the limit now in force.
unsigned long RaiseDescriptorLimit();

}  // namespace platform::sandbox
