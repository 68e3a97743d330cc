#include "toolkit/fs/atomic_write.h"

#include <sys/stat.h>

namespace toolkit::fs {

base::Status atomicWriteFile(const base::Context& ctx, const std::string& path,
                             std::string_view data, mode_t perm) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  auto done = platform::ReplaceFile(path, data,
                                    {.tempPrefix = platform::kTempFilePrefix,
                                     .tempSuffix = "",
                                     .mode = perm,
                                     .cancelled = [&ctx] { return ctx.Done(); }});
  if (done) return base::Ok();
  if (done.error().step == platform::ReplaceStep::Cancelled) return base::Fail(ctx.Err());
  return base::Fail(platform::ReplaceError(path, done.error()));
}

mode_t permissionsOr(const std::string& path, mode_t fallback) {
  struct stat st;
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return fallback;
  }
  return st.st_mode & 0777;
}

}  // namespace toolkit::fs
