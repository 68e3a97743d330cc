#include "toolkit/fs/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <system_error>

#include <fmt/format.h>

namespace toolkit::fs {
namespace {

// How many random names are tried before giving up on creating a temporary file.
constexpr int kTempNameAttempts = 10000;

// "open /ws/.quillmere-tmp-17: No such file or directory"
base::Error sysError(std::string_view op, std::string_view path, int err) {
  return base::Errorf("{} {}: {}", op, path, std::system_category().message(err));
}

// A path with a NUL byte cannot be handed to the system: the call would act on the part before
// the NUL, which is a different file. Such paths fail the way the system fails bad arguments.
bool hasNul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

uint32_t randomNumber() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

std::string dirOf(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.find_last_of('/', end);
  if (slash == std::string::npos) return ".";
  size_t keep = path.find_last_not_of('/', slash);
  return keep == std::string::npos ? "/" : path.substr(0, keep + 1);
}

// The temporary file of one write. Whatever way the write leaves, the destructor closes the
// descriptor and removes the file unless it was renamed onto the target.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  base::Status Create(const std::string& dir) {
    int err = 0;
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
      std::string name = fmt::format("{}/{}{}", dir, kTempFilePrefix, randomNumber());
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(name);
        return base::Ok();
      }
      err = errno;
      if (err != EEXIST) return base::Fail(sysError("open", name, err));
    }
    return base::Fail(sysError("open", fmt::format("{}/{}*", dir, kTempFilePrefix), err));
  }

  base::Status WriteAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(sysError("write", path_, errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }

  base::Status Chmod(mode_t perm) {
    if (::fchmod(fd_, perm) != 0) return base::Fail(sysError("chmod", path_, errno));
    return base::Ok();
  }

  base::Status Sync() {
    if (::fsync(fd_) != 0) return base::Fail(sysError("sync", path_, errno));
    return base::Ok();
  }

  base::Status Close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return base::Fail(sysError("close", path_, errno));
    return base::Ok();
  }

  base::Status RenameOnto(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return base::Fail(
          base::Errorf("rename {} {}: {}", path_, target, std::system_category().message(errno)));
    }
    path_.clear();  // the file now is the target; nothing to remove
    return base::Ok();
  }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace

base::Status atomicWriteFile(const base::Context& ctx, const std::string& path,
                             std::string_view data, mode_t perm) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  if (hasNul(path)) return base::Fail(sysError("open", path, EINVAL));
  TempFile tmp;
  TRY(tmp.Create(dirOf(path)));
  TRY(tmp.WriteAll(data));
  // The bits are set through the descriptor before the flush, so they reach the disk with the
  // data and cannot land on another file that took the name meanwhile.
  TRY(tmp.Chmod(perm));
  TRY(tmp.Sync());
  TRY(tmp.Close());
  if (ctx.Done()) return base::Fail(ctx.Err());
  return tmp.RenameOnto(path);
}

base::Status makeDirAll(const std::string& dir, mode_t perm) {
  if (hasNul(dir)) return base::Fail(sysError("mkdir", dir, EINVAL));
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(sysError("mkdir", dir, ENOTDIR));
  }
  std::string parent = dirOf(dir);
  if (parent != dir && parent != "." && parent != "/") TRY(makeDirAll(parent, perm));
  if (::mkdir(dir.c_str(), perm) != 0) {
    int err = errno;
    // Someone else may have made it in the meantime; that is as good as making it.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(sysError("mkdir", dir, err));
  }
  return base::Ok();
}

mode_t permissionsOr(const std::string& path, mode_t fallback) {
  struct stat st;
  if (hasNul(path) || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fallback;
  return st.st_mode & 0777;
}

}  // namespace toolkit::fs
