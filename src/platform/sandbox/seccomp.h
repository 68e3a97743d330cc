// The tool worker's system-call filter (seccomp BPF, written from the kernel's documented
// ABI): an allow-list of what the file tools, the C library and threads call; everything else,
// sockets of every family, ptrace, mount, keys, bpf, new namespaces, exec and new processes
// among it, fails with EPERM, so a refused call becomes a clean tool error and never a kill.
#pragma once

#include <linux/filter.h>

#include <span>
#include <vector>

#include "base/error.h"

namespace platform::sandbox {

// The call numbers the filter allows whatever their arguments (clone, clone3, kill and tgkill
// have answers of their own).
std::span<const int> WorkerFilterAllowed();

// The filter's program for this process (signals are allowed to itself only).
std::vector<sock_filter> WorkerFilter();

// Installs WorkerFilter on this process (every thread it will start). Needs no_new_privs.
base::Status InstallWorkerFilter();

}  // namespace platform::sandbox
