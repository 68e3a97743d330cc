#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "platform/sys_error.h"

namespace platform {
namespace {

// How many random names are tried before giving up on creating a temporary file.
constexpr int kTempNameAttempts = 10000;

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

base::Result<std::string> readOpen(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    base::Error err = SysError("stat", path, errno);
    ::close(fd);
    return base::Fail(err);
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::Error err = SysError("read", path, errno);
      ::close(fd);
      return base::Fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The temporary file of one replacement. Whatever way the replacement leaves, the destructor
// closes the descriptor and removes the file unless it was renamed onto the target.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!rel_.empty()) ::unlinkat(dirFd_, rel_.c_str(), 0);
    if (lockFd_ >= 0) ::close(lockFd_);  // after the unlink: a stale-file sweep never sees it free
  }

  // Takes the lock that tells RemoveStaleTemporaries the file is being written, held until the
  // object goes (past Close and the rename, on a descriptor of its own). False when a sweep
  // removed the file before the lock was taken: the caller makes another.
  std::expected<bool, ReplaceFailure> Lock() {
    lockFd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (lockFd_ < 0) return fail(ReplaceStep::Open, path_, errno);
    while (::flock(lockFd_, LOCK_EX) != 0) {
      if (errno != EINTR) return fail(ReplaceStep::Open, path_, errno);
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(ReplaceStep::Open, path_, errno);
    if (st.st_nlink == 0) {
      rel_.clear();  // its name is no longer this file's
      return false;
    }
    return true;
  }

  // Makes "<shownDir>/<prefix><n><suffix>" as the name "<relDir><prefix><n><suffix>" of the
  // folder `dirFd` (AT_FDCWD: relDir is the folder's path and a separator).
  std::expected<void, ReplaceFailure> Create(int dirFd, const std::string& relDir,
                                             const std::string& shownDir, std::string_view prefix,
                                             std::string_view suffix) {
    dirFd_ = dirFd;
    int err = 0;
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
      const uint32_t n = randomNumber();
      std::string rel = fmt::format("{}{}{}{}", relDir, prefix, n, suffix);
      std::string shown = fmt::format("{}/{}{}{}", shownDir, prefix, n, suffix);
      int fd =
          ::openat(dirFd, rel.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = fd;
        rel_ = std::move(rel);
        path_ = std::move(shown);
        return {};
      }
      err = errno;
      if (err != EEXIST) return fail(ReplaceStep::Open, std::move(shown), err);
    }
    return fail(ReplaceStep::Open, fmt::format("{}/{}*{}", shownDir, prefix, suffix), err);
  }

  std::expected<void, ReplaceFailure> WriteAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(ReplaceStep::Write, path_, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  std::expected<void, ReplaceFailure> Chmod(mode_t mode) {
    if (::fchmod(fd_, mode) != 0) return fail(ReplaceStep::Chmod, path_, errno);
    return {};
  }

  std::expected<void, ReplaceFailure> Sync() {
    if (::fsync(fd_) != 0) return fail(ReplaceStep::Sync, path_, errno);
    return {};
  }

  std::expected<void, ReplaceFailure> Close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(ReplaceStep::Close, path_, errno);
    return {};
  }

  // `target` is a name of the same folder (as Create's `relDir` forms names).
  std::expected<void, ReplaceFailure> RenameOnto(const std::string& target) {
    if (::renameat(dirFd_, rel_.c_str(), dirFd_, target.c_str()) != 0) {
      return fail(ReplaceStep::Rename, path_, errno);
    }
    rel_.clear();  // the file now is the target; nothing to remove
    return {};
  }

  const std::string& Path() const { return path_; }

 private:
  static std::unexpected<ReplaceFailure> fail(ReplaceStep step, std::string file, int err) {
    return std::unexpected(ReplaceFailure{step, std::move(file), err});
  }

  int dirFd_ = AT_FDCWD;  // borrowed
  int fd_ = -1;
  int lockFd_ = -1;
  std::string rel_;   // the name in dirFd_
  std::string path_;  // the name shown in failures
};

}  // namespace

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SysError("open", path, errno));
  return readOpen(fd, path);
}

base::Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return base::Fail(SysError("open", path, errno));
  }
  return TRY(readOpen(fd, path));
}

namespace {

std::expected<void, ReplaceFailure> replace(int dirFd, const std::string& relDir,
                                            const std::string& target, const std::string& path,
                                            std::string_view data, const ReplaceOptions& options) {
  // A path with a NUL byte cannot be handed to the system: the calls would act on the part
  // before the NUL, which is a different file. It fails the way the system fails bad arguments.
  if (path.find('\0') != std::string::npos || target.find('\0') != std::string::npos) {
    return std::unexpected(ReplaceFailure{ReplaceStep::Open, path, EINVAL});
  }
  auto reach = [&](ReplaceStep step) {
    if (options.reached) options.reached(step);
  };
  TempFile tmp;
  reach(ReplaceStep::Open);
  TRY(tmp.Create(dirFd, relDir, dirOf(path), options.tempPrefix, options.tempSuffix));
  reach(ReplaceStep::Write);
  TRY(tmp.WriteAll(data));
  // The bits are set through the descriptor before the flush, so they reach the disk with the
  // data and cannot land on another file that took the name meanwhile.
  reach(ReplaceStep::Chmod);
  TRY(tmp.Chmod(options.mode));
  reach(ReplaceStep::Sync);
  TRY(tmp.Sync());
  reach(ReplaceStep::Close);
  TRY(tmp.Close());
  if (options.cancelled && options.cancelled()) {
    return std::unexpected(ReplaceFailure{ReplaceStep::Cancelled, tmp.Path(), 0});
  }
  reach(ReplaceStep::Rename);
  return tmp.RenameOnto(target);
}

}  // namespace

std::expected<void, ReplaceFailure> ReplaceFile(const std::string& path, std::string_view data,
                                                const ReplaceOptions& options) {
  return replace(AT_FDCWD, dirOf(path) + "/", path, path, data, options);
}

std::expected<void, ReplaceFailure> ReplaceFileAt(int dirFd, const std::string& name,
                                                  const std::string& path, std::string_view data,
                                                  const ReplaceOptions& options) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return std::unexpected(ReplaceFailure{ReplaceStep::Open, path, EINVAL});
  }
  return replace(dirFd, "", name, path, data, options);
}

base::Status ReplaceFileFrom(const std::string& path, const PieceSource& next,
                             const ReplaceOptions& options) {
  auto failed = [&path](const ReplaceFailure& f) { return base::Fail(ReplaceError(path, f)); };
  if (path.find('\0') != std::string::npos) {
    return failed(ReplaceFailure{ReplaceStep::Open, path, EINVAL});
  }
  const std::string dir = dirOf(path);
  std::optional<TempFile> tmp;
  for (;;) {
    tmp.emplace();
    if (auto st = tmp->Create(AT_FDCWD, dir + "/", dir, options.tempPrefix, options.tempSuffix);
        !st)
      return failed(st.error());
    auto locked = tmp->Lock();
    if (!locked) return failed(locked.error());
    if (*locked) break;
  }
  for (;;) {
    std::string_view piece = TRY(next());
    if (piece.empty()) break;
    if (auto st = tmp->WriteAll(piece); !st) return failed(st.error());
  }
  if (auto st = tmp->Chmod(options.mode); !st) return failed(st.error());
  if (auto st = tmp->Sync(); !st) return failed(st.error());
  if (auto st = tmp->Close(); !st) return failed(st.error());
  if (options.cancelled && options.cancelled()) {
    return failed(ReplaceFailure{ReplaceStep::Cancelled, tmp->Path(), 0});
  }
  if (auto st = tmp->RenameOnto(path); !st) return failed(st.error());
  return base::Ok();
}

namespace {

// "<prefix><1 to 10 digits><suffix>"
bool temporaryName(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  if (name.size() < prefix.size() + suffix.size()) return false;
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.empty() || digits.size() > 10) return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

base::Result<int> RemoveStaleTemporaries(const std::string& folder, std::string_view prefix,
                                         std::string_view suffix) {
  if (prefix.empty() || folder.find('\0') != std::string::npos) {
    return base::Fail(SysError("open", folder, EINVAL));
  }
  int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return base::Fail(SysError("open", folder, errno));
  DIR* d = ::fdopendir(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!d) {
    base::Error err = SysError("open", folder, errno);
    ::close(dirFd);
    return base::Fail(err);
  }
  std::vector<std::string> candidates;
  while (dirent* e = ::readdir(d)) {
    if (temporaryName(e->d_name, prefix, suffix)) candidates.emplace_back(e->d_name);
  }
  ::closedir(d);
  int removed = 0;
  const uid_t me = ::geteuid();
  for (const std::string& name : candidates) {
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;  // gone, a symbolic link, or not ours to read
    struct stat held {
    }, named{};
    bool stale = ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == me &&
                 ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                 ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                 named.st_dev == held.st_dev && named.st_ino == held.st_ino;
    // Unlinked under the lock: a writer that locks it after this sees it gone (Lock).
    if (stale && ::unlinkat(dirFd, name.c_str(), 0) == 0) ++removed;
    ::close(fd);
  }
  ::close(dirFd);
  return removed;
}

base::Error ReplaceError(const std::string& path, const ReplaceFailure& failure) {
  const std::string& file = failure.file;
  switch (failure.step) {
    case ReplaceStep::Open:
      return SysError("open", file, failure.err);
    case ReplaceStep::Write:
      return SysError("write", file, failure.err);
    case ReplaceStep::Chmod:
      return SysError("chmod", file, failure.err);
    case ReplaceStep::Sync:
      return SysError("sync", file, failure.err);
    case ReplaceStep::Close:
      return SysError("close", file, failure.err);
    case ReplaceStep::Cancelled:
      break;
    case ReplaceStep::Rename:
      return SysError("rename", fmt::format("{} {}", file, path), failure.err);
  }
  return base::Errorf("replace {}: cancelled", path);
}

base::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto done = ReplaceFile(path, data,
                          ReplaceOptions{.tempPrefix = kTempFilePrefix,
                                         .tempSuffix = "",
                                         .mode = mode,
                                         .cancelled = {},
                                         .reached = {}});
  if (!done) return base::Fail(ReplaceError(path, done.error()));
  return base::Ok();
}

}  // namespace platform
