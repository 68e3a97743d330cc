/*
 * Fills a buffer by calling getrandom until every byte is there, since a single call may return
 * fewer bytes than asked for.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/sys_error.h"

namespace platform {

base::Status RandomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail(SysError("getrandom", errno));
    got += static_cast<size_t>(r);
  }
  return base::Ok();
}

}  // namespace platform
