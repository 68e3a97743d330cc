/*
 * Adapts platform::ReplaceFileAt to a context: its end is polled during the replacement and
 * reported as the context's own error, while other failures become text naming the path.
 * permissionsAt supplies the mode a caller can pass back to keep a file's bits.
 */
#include "toolkit/fs/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "toolkit/fs/write_steps.h"

namespace toolkit::fs {

namespace {

platform::ReplaceOptions optionsFor(const base::Context& ctx, mode_t perm) {
  // `cancelled` refers to ctx, so the options must not outlive it.
  return {.tempPrefix = platform::kTempFilePrefix,
          .tempSuffix = "",
          .mode = perm,
          .cancelled = [&ctx] { return ctx.Done(); },
          .reached = ReplaceSteps("replace")};
}

base::Status outcome(const base::Context& ctx, const std::string& path,
                     const std::expected<void, platform::ReplaceFailure>& done) {
  if (done) return base::Ok();
  if (done.error().step == platform::ReplaceStep::Cancelled) return base::Fail(ctx.Err());
  return base::Fail(platform::ReplaceError(path, done.error()));
}

}  // namespace

base::Status atomicWriteFileAt(const base::Context& ctx, int dirFd, const std::string& name,
                               const std::string& path, std::string_view data, mode_t perm) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  TRY(outcome(ctx, path, platform::ReplaceFileAt(dirFd, name, path, data, optionsFor(ctx, perm))));
  ReachWriteStep("replace done");
  return base::Ok();
}

mode_t permissionsAt(int dirFd, const std::string& name, mode_t fallback) {
  struct stat st;
  // c_str() would stop at a NUL and examine another file: "keep.txt\0x" would be looked up as
  // "keep.txt".
  if (name.find('\0') != std::string::npos ||
      ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return fallback;
  }
  // Drops the file type and the setuid, setgid and sticky bits: 0104755 becomes 0755.
  return st.st_mode & 0777;
}

}  // namespace toolkit::fs
