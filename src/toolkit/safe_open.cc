#include "toolkit/safe_open.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "toolkit/fs/beneath.h"
#include "toolkit/fs/fsguard.h"

namespace toolkit {
namespace {

std::string sysText(int err) {
  return std::strerror(err);
}

// Opens without following a link in the last component. O_NONBLOCK keeps a FIFO without a
// writer from hanging the open. `path` is absolute and clean, or one element of the directory
// `dirFd`; `shown` names the file in the error texts.
base::Result<platform::UniqueFd> openNoFollow(int dirFd, const std::string& path,
                                              const std::string& shown) {
  if (path.find('\0') != std::string::npos) {
    return base::Fail(base::Errorf("safe open {}: {}", shown, sysText(EINVAL)));
  }
  int fd;
  do {
    fd = ::openat(dirFd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::Errorf("safe open {}: {}", shown, sysText(errno)));
  return platform::UniqueFd(fd);
}

base::Result<platform::UniqueFd> openNoFollow(const std::string& path) {
  return openNoFollow(AT_FDCWD, path, path);
}

base::Error notRegular(const std::string& path, mode_t mode) {
  return base::Errorf("{} is a {}, not a regular file", path, fs::FileKind(mode));
}

base::Result<OpenRegularFile> regularFile(platform::UniqueFd fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return base::Fail(base::Errorf("stat {}: {}", path, sysText(errno)));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail(notRegular(path, st.st_mode));
  return OpenRegularFile{std::move(fd), static_cast<int64_t>(st.st_size)};
}

base::Result<std::string> cleanAbsolute(const std::string& path) {
  std::string clean = fs::cleanPath(path);
  if (clean.empty() || clean[0] != '/') {
    return base::Fail(base::Errorf("safe open requires absolute path: {}", path));
  }
  return clean;
}

// The non-blocking mode is cleared once the file is open so that reads behave as usual.
base::Result<platform::UniqueFd> blocking(platform::UniqueFd owned, const std::string& path) {
  const int fd = owned.get();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return base::Fail(base::Errorf("safe open {}: {}", path, sysText(errno)));
  }
  return owned;
}

base::Result<platform::UniqueFd> safeOpenFileImpl(const std::string& path) {
  return blocking(TRY(openNoFollow(path)), path);
}

bool oneName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// The whole of the open file `fd`, a regular file of at most kMaxSafeReadBytes bytes.
base::Result<std::string> readWhole(platform::UniqueFd fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return base::Fail(base::Errorf("stat {}: {}", path, sysText(errno)));
  }
  if (S_ISDIR(st.st_mode)) return base::Fail(base::Errorf("{} is a directory", path));
  if (!S_ISREG(st.st_mode)) return base::Fail(notRegular(path, st.st_mode));

  // Read one byte past the limit so that a larger file is told apart from one of exactly the
  // limit; the file may have grown since fstat, so its size is only a first guess.
  constexpr size_t kCap = static_cast<size_t>(kMaxSafeReadBytes) + 1;
  std::string data;
  data.resize(st.st_size > 0 && static_cast<size_t>(st.st_size) < kCap
                  ? static_cast<size_t>(st.st_size) + 1
                  : (st.st_size > 0 ? kCap : 64 * 1024));
  size_t got = 0;
  while (got < kCap) {
    if (got == data.size()) data.resize(std::min(kCap, data.size() * 2));
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Errorf("read {}: {}", path, sysText(errno)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > static_cast<size_t>(kMaxSafeReadBytes)) {
    return base::Fail(
        base::Errorf("{} exceeds maximum readable size ({} bytes)", path, kMaxSafeReadBytes));
  }
  data.resize(got);
  return data;
}

}  // namespace

base::Result<platform::UniqueFd> SafeOpenFile(const std::string& path) {
  return safeOpenFileImpl(TRY(cleanAbsolute(path)));
}

base::Result<OpenRegularFile> SafeOpenRegularFileAt(int dirFd, const std::string& name,
                                                    const std::string& path) {
  if (!oneName(name)) return base::Fail(base::Errorf("safe open {}: {}", path, sysText(EINVAL)));
  return regularFile(TRY(openNoFollow(dirFd, name, path)), path);
}

base::Result<std::string> SafeReadFile(const std::string& path) {
  return readWhole(TRY(SafeOpenFile(path)), path);
}

base::Result<std::string> SafeReadFileAt(int dirFd, const std::string& name,
                                         const std::string& path) {
  if (!oneName(name)) return base::Fail(base::Errorf("safe open {}: {}", path, sysText(EINVAL)));
  // A FIFO, device or socket is refused before it is opened: opening one can block, fail with
  // another text (a socket) or act on a device.
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
      !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return base::Fail(notRegular(path, st.st_mode));
  }
  platform::UniqueFd fd = TRY(openNoFollow(dirFd, name, path));
  return readWhole(TRY(blocking(std::move(fd), path)), path);
}

}  // namespace toolkit
