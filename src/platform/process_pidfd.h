// Process file descriptors (pidfds) through the system calls themselves: they name one process
// for as long as they are open, never a later process that reuses its id.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace platform {

// A close-on-exec pidfd for `pid`, or -1 with errno set.
inline int pidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Sends `sig` to the process of `pidfd`; 0, or -1 with errno set (ESRCH once it has been reaped).
inline int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace platform
