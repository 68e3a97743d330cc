/*
 * Wraps setrlimit and close_range for descriptor and core-file limits; each function acts on the
 * calling process and keeps no state.
 */
#include "platform/sandbox/limits.h"

#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sys_error.h"

namespace platform::sandbox {

base::Status LimitWorker() {
  const rlimit files{kWorkerDescriptors, kWorkerDescriptors};
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
    return base::Fail(SysError("setrlimit RLIMIT_NOFILE", errno));
  }
  const rlimit core{0, 0};
  if (::setrlimit(RLIMIT_CORE, &core) != 0) {
    return base::Fail(SysError("setrlimit RLIMIT_CORE", errno));
  }
  return base::Ok();
}

void CloseDescriptorsAbove2() {
  // The range is inclusive, so ~0u as its last descriptor reaches every one from 3 up.
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return;
  // Kernels before 5.9: every descriptor the limit allows.
  rlimit lim{};
  rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
  // The cap keeps a huge or unlimited soft limit from becoming an endless loop.
  for (rlim_t fd = 3; fd < top && fd < 65536; ++fd) ::close(static_cast<int>(fd));
}

unsigned long RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised{lim.rlim_max, lim.rlim_max};
    // lim changes only when the raise succeeds, so a refused raise returns the old soft limit.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return static_cast<unsigned long>(lim.rlim_cur);
}

}  // namespace platform::sandbox
