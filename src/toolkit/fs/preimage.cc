/*
 * Records the state of a file just before a tool rewrites it, so that the change can be undone.
 * TakePreimage collects everything in one JSON object: the parent folders still missing, then the
 * type, mode, size and bytes of the file, all taken through one descriptor. Errors in that phase
 * return before anything is stored. The bytes are stored ahead of the entry that describes them,
 * and syncing the folder comes last.
 */
#include "toolkit/fs/preimage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/json.h"
#include "platform/files.h"
#include "platform/sys_error.h"
#include "toolkit/fs/write_steps.h"
#include "toolkit/sha256.h"

namespace toolkit::fs {
namespace {

std::string digest(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  return h.HexDigest();
}

// The folders of `rel` (its parents, not itself) that do not exist yet beneath `root`, deepest
// first: what MakeParents will make and a revert may remove again.
std::vector<std::string> missingParents(int root, const std::string& rel) {
  // Goes from the top folder down; below the first missing one nothing can exist, so the rest are
  // added unasked. For "a/b/c/f" with only "a" present this gathers "a/b" and "a/b/c".
  std::vector<std::string> missing;
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    std::string dir = rel.substr(0, slash);
    if (!missing.empty()) {
      missing.push_back(dir);
      continue;
    }
    // O_PATH asks only whether the folder is there, so one without read permission still counts as
    // present.
    auto fd = OpenBeneath(root, dir, O_PATH | O_DIRECTORY);
    if (!fd && fd.error() == ENOENT) missing.push_back(dir);
  }
  // Reversed, because a folder can be removed only after the folders inside it.
  return {missing.rbegin(), missing.rend()};
}

base::Status replace(const std::string& path, std::string_view data, std::string_view what) {
  platform::ReplaceOptions options;
  // The copy may come from a file with tight permissions, so only the owner can read it; the
  // file's own mode is kept in the entry.
  options.mode = 0600;
  options.reached = ReplaceSteps(what);
  if (auto st = platform::ReplaceFile(path, data, options); !st) {
    return base::Fail(platform::ReplaceError(path, st.error()));
  }
  return base::Ok();
}

}  // namespace

base::Status TakePreimage(const CallContext& ctx, const PathBeneath& at, std::string_view after) {
  if (ctx.preimageDir.empty()) return base::Ok();
  base::Json entry = base::Json::object();
  entry["root"] = at.RootPath();
  entry["path"] = at.Rel();
  entry["after"] = digest(after);
  // Must be asked before the tool makes its folders, or none would appear missing.
  entry["madeDirs"] = missingParents(at.Root(), at.Rel());

  bool existed = false;
  bool kept = true;
  int64_t size = 0;
  mode_t mode = 0;
  std::string before;
  // Without O_NONBLOCK, opening a named pipe would wait for a writer before the type check below
  // could refuse it.
  if (auto fd = at.Open(O_RDONLY | O_NONBLOCK); fd) {
    struct stat st;
    if (::fstat(fd->get(), &st) != 0)
      return base::Fail(platform::SysError("fstat", at.Path(), errno));
    if (!S_ISREG(st.st_mode)) {
      return base::Fail(base::Errorf("preimage: {} is not a regular file", at.Path()));
    }
    existed = true;
    size = st.st_size;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
    mode = st.st_mode & 07777;
    kept = size <= kPreimageMaxBytes;
    if (kept) {
      before.resize(static_cast<size_t>(size));
      size_t got = 0;
      // A read may return less than asked, and the file may have shrunk since fstat, so the loop
      // runs until the buffer is full or the file ends.
      while (got < before.size()) {
        ssize_t n = ::read(fd->get(), before.data() + got, before.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Fail(platform::SysError("read", at.Path(), errno));
        if (n == 0) break;
        got += static_cast<size_t>(n);
      }
      // Size and digest must describe the bytes really read.
      before.resize(got);
      size = static_cast<int64_t>(got);
    }
  } else if (fd.error() != ENOENT && fd.error() != ENOTDIR) {
    return base::Fail(platform::SysError("open", at.Path(), fd.error()));
  }
  entry["existed"] = existed;
  entry["kept"] = kept;
  entry["size"] = size;
  entry["mode"] = static_cast<int64_t>(mode);
  // A file too large to keep gets no digest either; "existed" and "kept" tell it from a file that
  // was not there.
  entry["before"] = existed && kept ? digest(before) : std::string();

  const std::string& dir = ctx.preimageDir;
  if (existed && kept) {
    TRY(replace(dir + "/" + std::string(kPreimageBytesFile), before, "preimage before"));
  }
  TRY(replace(dir + "/" + std::string(kPreimageEntryFile), base::WriteJson(entry),
              "preimage entry"));
  // The entry's name reaches the disk before the tool's replace does.
  ReachWriteStep("preimage folder sync");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return base::Fail(platform::SysError("open", dir, errno));
  int rc = ::fsync(dfd);
  // Saved at once, because close may overwrite errno.
  int err = errno;
  ::close(dfd);
  if (rc != 0) return base::Fail(platform::SysError("fsync", dir, err));
  ReachWriteStep("preimage done");
  return base::Ok();
}

}  // namespace toolkit::fs
