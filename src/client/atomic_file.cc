/*
 * Replaces a file's content by way of a temporary file and turns a failure into an error text with
 * the caller's area in front. The parent directory is created first, then platform::ReplaceFile
 * does the replacing, and the step, file name and error number it reports on failure choose the
 * message.
 */
#include "client/atomic_file.h"

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/sys_error.h"

namespace client {

namespace {

// Works on the text alone: "a" gives ".", "/a" gives "/" and "/x/y" gives "/x".
std::string parentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::Error wrapStep(std::string_view area, std::string_view step, base::Error cause) {
  return base::Wrapf(cause, "{} {}: {}", area, step, cause);
}

}  // namespace

base::Status writeFileAtomic(const std::string& path, std::string_view content,
                             std::string_view area, std::string_view tempPattern) {
  std::string dir = parentDir(path);
  if (auto ok = platform::MakeDirs(dir, 0700); !ok) {
    return base::Fail(wrapStep(area, "dir", ok.error()));
  }
  // The star splits the pattern: "t-*.json" gives the prefix "t-" and the suffix ".json". Without
  // a star the whole pattern is the prefix, and the suffix needs its own test because npos + 1 is
  // 0, which would repeat the pattern there.
  size_t star = tempPattern.find('*');
  platform::ReplaceOptions options{
      .tempPrefix = tempPattern.substr(0, star),
      .tempSuffix = star == std::string_view::npos ? "" : tempPattern.substr(star + 1),
      .mode = 0600,
      .cancelled = {},
      .reached = {}};
  auto done = platform::ReplaceFile(path, content, options);
  if (done) return base::Ok();
  // This file's texts: a failed creation names the pattern, the flush counts as the write and
  // is named "fsync", the rename names the temporary file alone.
  const platform::ReplaceFailure& f = done.error();
  switch (f.step) {
    case platform::ReplaceStep::Open:
      return base::Fail(wrapStep(
          area, "tmp", platform::SysError("open", dir + "/" + std::string(tempPattern), f.err)));
    case platform::ReplaceStep::Write:
      return base::Fail(wrapStep(area, "write", platform::SysError("write", f.file, f.err)));
    case platform::ReplaceStep::Sync:
      return base::Fail(wrapStep(area, "write", platform::SysError("fsync", f.file, f.err)));
    case platform::ReplaceStep::Chmod:
      return base::Fail(wrapStep(area, "chmod", platform::SysError("chmod", f.file, f.err)));
    case platform::ReplaceStep::Close:
      return base::Fail(wrapStep(area, "close", platform::SysError("close", f.file, f.err)));
    // options.cancelled is left empty above, so this step has no text of its own and shares the
    // one for rename.
    case platform::ReplaceStep::Cancelled:
    case platform::ReplaceStep::Rename:
      break;
  }
  return base::Fail(wrapStep(area, "rename", platform::SysError("rename", f.file, f.err)));
}

}  // namespace client
