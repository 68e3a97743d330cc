/*
 * Calls openat2 by its number, after compile-time checks that the header's own flag values match
 * the kernel's.
 */
#include "platform/openat2.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <linux/openat2.h>

namespace platform {

static_assert(kResolveNoMagicLinks == RESOLVE_NO_MAGICLINKS);
static_assert(kResolveBeneath == RESOLVE_BENEATH);

int Openat2(int dirFd, const char* path, int flags, mode_t mode, uint64_t resolve) {
  struct open_how how = {};
  // Going through unsigned keeps a set top bit from spreading into the upper 32 bits.
  how.flags = static_cast<uint64_t>(static_cast<unsigned>(flags));
  how.mode = mode;
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dirFd, path, &how, sizeof how));
}

}  // namespace platform
