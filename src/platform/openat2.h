// openat2, the open that lets the kernel confine a path's resolution (Linux 5.6 and later). The C
// library of some systems has no wrapper for it, so it is called by its number.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace platform {

// The resolution flags used here (the kernel's RESOLVE_* values).
inline constexpr uint64_t kResolveNoMagicLinks = 0x02;  // no /proc/<pid>/fd style links
inline constexpr uint64_t kResolveBeneath = 0x08;       // never leave the starting folder

// openat2(dirFd, path, {flags, mode, resolve}): the new descriptor, or -1 with errno set
// (ENOSYS where the kernel lacks the call; EXDEV when the path would leave `dirFd` under
// kResolveBeneath; EAGAIN when a rename elsewhere raced a ".." step, worth a retry).
int Openat2(int dirFd, const char* path, int flags, mode_t mode, uint64_t resolve);

}  // namespace platform
