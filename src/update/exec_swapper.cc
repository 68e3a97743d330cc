#include "update/exec_swapper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>

#include "base/log.h"
#include "platform/paths.h"
#include "platform/sys_error.h"

namespace update {
namespace {

base::Error wrapf(std::string_view prefix, const base::Error& cause) {
  return base::Wrapf(cause, "update: {}: {}", prefix, cause);
}

// "/opt/app" gives "/opt", "/app" gives "/" rather than an empty string, and a bare "app" gives
// ".".
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// New files that an earlier swap left behind when it was killed before its rename.
void removeStaleNewFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::string_view prefix = kNewPrefix;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with(prefix) && allDigits(name.substr(prefix.size()))) {
      ::unlinkat(::dirfd(d), e->d_name, 0);
    }
  }
  ::closedir(d);
}

base::Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), std::min<size_t>(bytes.size(), 1 << 20));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(platform::SysError("write", path, errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// Creates the new file with a random name; O_EXCL so that nothing already there is reused.
base::Result<std::pair<int, std::string>> createNewFile(const std::string& dir) {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = fmt::format("{}/{}{}", dir, kNewPrefix, gen() % 10000000000ULL);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, path};
    if (errno != EEXIST) return base::Fail(platform::SysError("open", path, errno));
  }
  return base::Fail(base::Errorf("open {}/{}*: too many attempts", dir, kNewPrefix));
}

// A copy of `from` at `to`, written to a new file and renamed into place, for file systems
// without hard links.
base::Status copyFile(const std::string& from, const std::string& to, const std::string& dir) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(platform::SysError("open", from, errno));
  auto created = createNewFile(dir);
  if (!created) {
    ::close(in);
    return base::Fail(created.error());
  }
  auto [out, tmp] = *created;
  base::Status st = base::Ok();
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = base::Fail(platform::SysError("read", from, errno));
      break;
    }
    if (n == 0) break;
    st = writeAll(out, std::string_view(buf, static_cast<size_t>(n)), tmp);
    if (!st) break;
  }
  ::close(in);
  if (st && ::fsync(out) != 0) st = base::Fail(platform::SysError("fsync", tmp, errno));
  if (::close(out) != 0 && st) st = base::Fail(platform::SysError("close", tmp, errno));
  if (st && ::rename(tmp.c_str(), to.c_str()) != 0) {
    st = base::Fail(platform::SysError("rename", tmp, errno));
  }
  if (!st) ::unlink(tmp.c_str());
  return st;
}

// E.quillmere-old as a second name of the current program (or a copy of it).
base::Status keepPrevious(const std::string& exe, const std::string& old, const std::string& dir) {
  // link never replaces an existing name. A leftover that outlived Swap's cleanup gives EEXIST and
  // gets one more unlink and link; if that fails too, or the first error was another one, the copy
  // is tried.
  if (::link(exe.c_str(), old.c_str()) == 0) return base::Ok();
  if (errno == EEXIST && ::unlink(old.c_str()) == 0 && ::link(exe.c_str(), old.c_str()) == 0) {
    return base::Ok();
  }
  return copyFile(exe, old, dir);
}

// The copies of the previous program that swaps of this process made, by E: the program that
// runs, as long as the process has not been relaunched. A second swap keeps such a copy.
// The file itself, not only its number, which a new file may take once the old one is gone:
// the time of its last change of status (a link, an unlink) is part of it.
struct FileID {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long ctimeSec = 0;
  long ctimeNsec = 0;
  bool operator==(const FileID&) const = default;
};
std::mutex keptMu;
std::map<std::string, FileID> kept;  // guarded by keptMu

std::optional<FileID> fileID(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileID{st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// Whether E.quillmere-old is the copy that an earlier swap of this process kept.
bool keptByThisProcess(const std::string& exe, const std::string& old) {
  auto id = fileID(old);
  std::lock_guard lock(keptMu);
  auto it = kept.find(exe);
  return id && it != kept.end() && it->second == *id;
}

void recordKept(const std::string& exe, const std::string& old) {
  auto id = fileID(old);
  std::lock_guard lock(keptMu);
  if (id) {
    kept[exe] = *id;
  } else {
    kept.erase(exe);
  }
}

base::Status syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(platform::SysError("open", dir, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::Fail(platform::SysError("fsync", dir, err));
  return base::Ok();
}

}  // namespace

base::Result<std::string> RunningExecutable() {
  std::string path = TRY(platform::ExecutablePath());
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

base::Status ExecSwapper::Swap(const base::Context&, std::string_view bytes) {
  auto step = [this](int n) {
    if (hook_) hook_(n);
  };
  auto exe = locate_();
  if (!exe) return base::Fail(wrapf("executable", exe.error()));
  const std::string dir = dirOf(*exe);
  const std::string old = *exe + kOldSuffix;

  // A second swap before a relaunch: E holds a program that never ran, E.quillmere-old the one
  // that runs. That copy stays; only E is replaced.
  const bool keepOld = keptByThisProcess(*exe, old);

  step(2);
  if (!keepOld) ::unlink(old.c_str());
  removeStaleNewFiles(dir);

  step(3);
  auto created = createNewFile(dir);
  if (!created) return base::Fail(wrapf("temp", created.error()));
  auto [fd, tmp] = *created;
  // The new file goes on every way out but the last step's success.
  bool renamed = false;
  struct removeTmp {
    const std::string& path;
    const bool& done;
    ~removeTmp() {
      if (!done) ::unlink(path.c_str());
    }
  } cleanup{tmp, renamed};

  step(4);
  if (auto st = writeAll(fd, bytes, tmp); !st) {
    ::close(fd);
    return base::Fail(wrapf("write", st.error()));
  }
  step(5);
  if (::fsync(fd) != 0) {
    base::Error err = platform::SysError("fsync", tmp, errno);
    ::close(fd);
    return base::Fail(wrapf("sync", err));
  }
  step(6);
  if (::close(fd) != 0) return base::Fail(wrapf("close", platform::SysError("close", tmp, errno)));
  step(7);
  if (::chmod(tmp.c_str(), 0755) != 0) {
    return base::Fail(wrapf("chmod", platform::SysError("chmod", tmp, errno)));
  }
  step(8);
  if (!keepOld) {
    if (auto st = keepPrevious(*exe, old, dir); !st) {
      return base::Fail(wrapf("move old binary", st.error()));
    }
  }
  step(9);
  if (::rename(tmp.c_str(), exe->c_str()) != 0) {
    return base::Fail(wrapf("swap", platform::SysError("rename", tmp, errno)));
  }
  renamed = true;
  // Noted once the rename has dropped the old program's other name (which changes its status).
  if (!keepOld) recordKept(*exe, old);
  step(10);
  if (auto st = syncDir(dir); !st) base::log::Logf("update: sync dir: {}", st.error());
  step(11);
  return base::Ok();
}

}  // namespace update
