/*
 * Opens paths beneath an open folder descriptor and splits them into a parent folder and a last
 * name. OpenBeneath tries openat2 and turns to a name-by-name walk when the kernel lacks the call
 * or refuses it; the choice is held in process-wide atomics, so one call's finding serves the
 * later ones. PathBeneath opens the root once, and its Parent and MakeParents pass that descriptor
 * to OpenBeneath. Errors travel as errno values until MakeParents turns them into messages.
 */
#include "toolkit/fs/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/openat2.h"
#include "platform/paths.h"
#include "platform/sys_error.h"

namespace toolkit::fs {
namespace {

enum class Resolver { Undecided, Kernel, Walk };

std::atomic<Resolver> resolver{Resolver::Undecided};
// Kept apart from `resolver`, so forcing the walk does not pass for a finding about the kernel.
std::atomic<bool> walkForced{false};

// openat2 retries a ".." step that raced a rename elsewhere with EAGAIN; after this many tries
// the walk takes over for that call.
constexpr int kAgainTries = 8;

// Cuts the next name off `rest`, skipping empty names and ".": "./sub//g.txt" gives "sub", then
// "g.txt", then an empty view. Empty therefore means that no names are left.
std::string_view nextName(std::string_view& rest) {
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (!name.empty() && name != ".") return name;
    if (rest.empty()) return {};
  }
}

int openAt(int dirFd, const std::string& name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirFd, name.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// One name at a time from `rootFd`: every folder on the way is opened with O_NOFOLLOW, so a
// link there fails instead of leading anywhere.
std::expected<platform::UniqueFd, int> walk(int rootFd, std::string_view rel, int flags,
                                            mode_t mode) {
  std::string_view rest = rel;
  std::string name(nextName(rest));
  if (name.empty()) {
    int fd = openAt(rootFd, ".", flags, mode);
    if (fd < 0) return std::unexpected(errno);
    return platform::UniqueFd(fd);
  }
  platform::UniqueFd cur;
  for (;;) {
    // Checked before each open, the last name's included. Even "sub/../f.txt", which stays inside
    // and which openat2 would accept, ends here with EXDEV.
    if (name == "..") return std::unexpected(EXDEV);
    // Looks one name ahead, because only the last name gets the caller's flags and mode. Slashes
    // at the end yield no name, so in "a/b/" the last name is "b".
    std::string next(nextName(rest));
    const int at = cur ? cur.get() : rootFd;
    if (next.empty()) {
      int fd = openAt(at, name, flags, mode);
      if (fd < 0) return std::unexpected(errno);
      return platform::UniqueFd(fd);
    }
    int fd = openAt(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno);
    // Closes the previous folder, which was needed until the open above had used it. `rootFd`
    // stays the caller's and is never closed here.
    cur.reset(fd);
    name = std::move(next);
  }
}

}  // namespace

void ForceDescriptorWalk(bool on) {
  walkForced.store(on);
  if (!on) resolver.store(Resolver::Undecided);
}

bool UsesOpenat2() {
  return !walkForced.load() && resolver.load() == Resolver::Kernel;
}

std::expected<platform::UniqueFd, int> OpenBeneath(int rootFd, std::string_view rel, int flags,
                                                   mode_t mode) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  // openat2 refuses a mode without a file to create.
  if ((flags & O_CREAT) == 0) mode = 0;
  // c_str() would end at the NUL, and a shorter path than the one given would be opened.
  if (rel.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
  const Resolver seen = resolver.load(std::memory_order_relaxed);
  if (!walkForced.load(std::memory_order_relaxed) && seen != Resolver::Walk) {
    // openat2 fails with ENOENT on an empty path, so the folder itself has to be spelled ".".
    const std::string path = rel.empty() ? std::string(".") : std::string(rel);
    for (int tries = 0; tries < kAgainTries; ++tries) {
      int fd = platform::Openat2(rootFd, path.c_str(), flags, mode,
                                 platform::kResolveBeneath | platform::kResolveNoMagicLinks);
      if (fd >= 0) {
        if (seen == Resolver::Undecided) resolver.store(Resolver::Kernel);
        return platform::UniqueFd(fd);
      }
      const int err = errno;
      if (err == EINTR || err == EAGAIN) continue;
      // EPERM counts as a filter's answer only while nothing is decided; once openat2 has worked,
      // a single refusal does not change the choice for later calls.
      if (err == ENOSYS || (err == EPERM && seen == Resolver::Undecided)) {
        // No openat2 here, or a filter refuses it: the walk from now on.
        resolver.store(Resolver::Walk);
        break;
      }
      if (err == EPERM) break;  // perhaps a filter added since: the walk answers for itself
      // Any other error, such as ENOENT or EXDEV, shows that the kernel knows the call, so it
      // settles the choice and is the final answer.
      if (seen == Resolver::Undecided) resolver.store(Resolver::Kernel);
      return std::unexpected(err);
    }
  }
  // Also reached when all eight tries ended in EINTR or EAGAIN; `resolver` is then unchanged.
  return walk(rootFd, rel, flags, mode);
}

std::expected<PathBeneath, int> PathBeneath::Of(const FsGuard& guard, const std::string& resolved,
                                                bool makeRoot) {
  PathBeneath p;
  p.rootPath_ = guard.RootOf(resolved);
  p.rel_ = relPath(p.rootPath_, resolved);
  if (p.rel_.empty() || p.rel_.starts_with("..")) return std::unexpected(EXDEV);
  p.path_ = resolved;
  if (p.rootPath_.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  auto openRoot = [&] {
    int fd;
    do {
      fd = ::open(p.rootPath_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
  };
  int fd = openRoot();
  if (fd < 0 && errno == ENOENT && makeRoot) {
    if (auto made = platform::MakeDirs(p.rootPath_, 0755); made) fd = openRoot();
  }
  if (fd < 0) return std::unexpected(errno);
  p.root_.reset(fd);
  return p;
}

// For "a/b/c.txt" this opens "a/b" and returns the name "c.txt"; for "f.txt" it opens the root.
// The last name is not looked up, so it need not exist.
std::expected<EntryAt, int> PathBeneath::Parent() const {
  const size_t slash = rel_.rfind('/');
  const std::string dirRel = slash == std::string::npos ? "." : rel_.substr(0, slash);
  auto dir = OpenBeneath(Root(), dirRel, O_PATH | O_DIRECTORY);
  if (!dir) return std::unexpected(dir.error());
  return EntryAt{std::move(*dir), slash == std::string::npos ? rel_ : rel_.substr(slash + 1)};
}

base::Result<EntryAt> PathBeneath::MakeParents(mode_t mode) const {
  const size_t slash = rel_.rfind('/');
  std::string_view rest =
      slash == std::string::npos ? std::string_view() : std::string_view(rel_).substr(0, slash);
  // A second descriptor of the root, since `cur` is replaced at each step while `root_` must stay
  // open.
  auto start = OpenBeneath(Root(), ".", O_PATH | O_DIRECTORY);
  if (!start) return base::Fail(platform::SysError("mkdir", rootPath_, start.error()));
  platform::UniqueFd cur = std::move(*start);
  std::string done;  // the folders below the root made or found so far
  for (std::string_view name = nextName(rest); !name.empty(); name = nextName(rest)) {
    done += done.empty() ? "" : "/";
    done += name;
    const std::string one(name);
    auto next = OpenBeneath(cur.get(), one, O_PATH | O_DIRECTORY);
    if (!next && next.error() == ENOENT) {
      // EEXIST means something took the name since the failed open; the open below decides whether
      // it is a folder.
      if (::mkdirat(cur.get(), one.c_str(), mode) != 0 && errno != EEXIST) {
        return base::Fail(platform::SysError("mkdir", Join(done), errno));
      }
      next = OpenBeneath(cur.get(), one, O_PATH | O_DIRECTORY);
    }
    if (!next) return base::Fail(platform::SysError("mkdir", Join(done), next.error()));
    cur = std::move(*next);
  }
  return EntryAt{std::move(cur), slash == std::string::npos ? rel_ : rel_.substr(slash + 1)};
}

std::string PathBeneath::Join(std::string_view rel) const {
  if (rel.empty() || rel == ".") return rootPath_;
  std::string out = rootPath_;
  // Keeps a root of "/" from giving "//etc" for "etc".
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

std::string PathBeneath::RelOf(const std::string& path) const {
  return relPath(rootPath_, path);
}

std::string_view FileKind(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "regular file";
    case S_IFDIR:
      return "directory";
    case S_IFIFO:
      return "FIFO";
    case S_IFCHR:
      return "character device";
    case S_IFBLK:
      return "block device";
    case S_IFSOCK:
      return "socket";
    case S_IFLNK:
      return "symbolic link";
    default:
      return "special file";
  }
}

}  // namespace toolkit::fs
