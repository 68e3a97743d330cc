/*
 * Judges path texts in two steps: first the text is turned into a physical path, then that path is
 * compared with the rules. `resolve` makes the input absolute and clean, follows links with
 * `resolveLinks` and refuses devices. `check` then asks the denied directories and, last, the
 * mode. The comparisons are lexical and rest on `cleanPath`, `relPath` and `isUnder`, so they hold
 * only for paths whose links were resolved beforehand. `NewFsGuard` does the same for the
 * workspace, so that both sides of the comparison are physical paths.
 */
#include "toolkit/fs/fsguard.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace toolkit::fs {
namespace {

// Compared as whole texts: "/dev/zero" matches, "/dev/zero2" does not.
constexpr std::array<std::string_view, 6> blockedDevicePaths = {
    "/dev/zero", "/dev/random", "/dev/urandom", "/dev/null", "/dev/full", "/dev/kmsg"};
// Plain text prefixes, so "/dev/sd" also covers "/dev/sda1". "/sys/" keeps its slash, which leaves
// "/sys" itself unmatched.
constexpr std::array<std::string_view, 15> blockedDevicePrefixes = {
    "/dev/disk",  "/dev/loop", "/dev/md",     "/dev/sd",    "/dev/nvme",
    "/dev/vd",    "/dev/xvd",  "/dev/mapper", "/dev/input", "/dev/snd",
    "/dev/video", "/dev/bus",  "/dev/usb",    "/dev/dri",   "/sys/"};
// Prefixes of what follows the process number: "/stat" also catches "/statm", and "/net/tcp"
// catches "/net/tcp6", while "/fd/" with its closing slash leaves "/fdinfo/3" alone.
constexpr std::array<std::string_view, 12> blockedProcPatterns = {
    "/mem", "/maps", "/environ", "/cmdline", "/smaps",  "/cgroup",
    "/io",  "/fd/",  "/net/tcp", "/net/udp", "/status", "/stat"};

// Links followed in one resolution before it gives up, as the kernel's ELOOP would.
constexpr int kMaxLinks = 255;

// The views point into the text behind `path`, which must outlive them. Empty names vanish:
// "/a//b" gives "a" and "b".
std::vector<std::string_view> splitNames(std::string_view path) {
  std::vector<std::string_view> names;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) names.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return names;
}

bool isNumeric(std::string_view s) {
  // Without this, the empty name in "/proc/" would pass as a process number.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The physical path of `abs` (absolute and clean): every symbolic link on the way is replaced
// by its target, as realpath does. Unlike realpath, a part that does not exist is no failure:
// from there on the names are joined on as written, so only names that do not exist yet stay
// unresolved. Returns the errno of any other failure.
std::expected<std::string, int> resolveLinks(const std::string& abs) {
  // Kept as a stack so that a link's target can be pushed on top and walked before the names that
  // followed the link. With "hop" linking to "sub", "/ws/hop/new.txt" has "new.txt" left when
  // "hop" is read; "sub" goes on top of it, and the result is "/ws/sub/new.txt".
  std::vector<std::string> pending;  // names still to walk, the next one last
  auto names = splitNames(abs);
  for (auto it = names.rbegin(); it != names.rend(); ++it) pending.emplace_back(*it);
  std::string resolved;  // "" stands for "/"
  int missing = 0;       // trailing names of `resolved` that do not exist
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // `resolved` holds no links, so its text parent is its real parent; "/" has none.
      if (!resolved.empty()) resolved.erase(resolved.rfind('/'));
      // Stepping back out of the last missing name brings the count to 0, and from then on names
      // are looked up on disk again.
      if (missing > 0) --missing;
      continue;
    }
    std::string candidate = resolved + "/" + name;
    // Nothing can exist below a missing name, so no system call is made. This also lets a missing
    // tail grow longer than the system calls would accept.
    if (missing > 0) {
      resolved = std::move(candidate);
      ++missing;
      continue;
    }
    struct stat st;
    // `lstat` looks at the link itself. As `resolved` is already free of links, only the last name
    // of `candidate` can be one.
    if (::lstat(candidate.c_str(), &st) != 0) {
      // Anything but "does not exist" ends the walk, for example ENOTDIR when a regular file is
      // used as a folder.
      if (errno != ENOENT) return std::unexpected(errno);
      resolved = std::move(candidate);
      missing = 1;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(candidate);
      continue;
    }
    // Also ends cycles: two links that point at each other are followed 255 times in all, and the
    // next one fails.
    if (++links > kMaxLinks) return std::unexpected(ELOOP);
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(errno);
    // `readlink` cuts a long target without saying so, so a completely filled buffer has to count
    // as too long.
    if (static_cast<size_t>(n) >= target.size()) return std::unexpected(ENAMETOOLONG);
    target.resize(static_cast<size_t>(n));
    // An absolute target starts again at "/". A relative one goes on from `resolved`, which at
    // this point is the folder that holds the link.
    if (!target.empty() && target[0] == '/') resolved.clear();
    auto targetNames = splitNames(target);
    for (auto it = targetNames.rbegin(); it != targetNames.rend(); ++it) pending.emplace_back(*it);
  }
  return resolved.empty() ? std::string("/") : resolved;
}

bool isAbs(std::string_view path) {
  return !path.empty() && path[0] == '/';
}

// `dir` and `name` joined by one separator and cleaned; an empty part is left out.
std::string joinPath(const std::string& dir, const std::string& name) {
  // Without a workspace the name may stay relative; `resolve` then places it under the current
  // directory.
  if (dir.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(dir);
  return cleanPath(dir + "/" + name);
}

base::Error denied(std::string message) {
  return base::Error(std::move(message));
}

}  // namespace

std::string cleanPath(std::string_view path) {
  bool rooted = isAbs(path);
  std::vector<std::string_view> out;
  for (auto name : splitNames(path)) {
    if (name == ".") continue;
    if (name == "..") {
      // In a relative path, leading ".." names have nothing to cancel and are kept: "a/../.."
      // drops "a" with the first ".." and becomes "..".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(name);
      }
      continue;
    }
    out.push_back(name);
  }
  std::string result = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  return result.empty() ? "." : result;
}

std::string relPath(std::string_view basePath, std::string_view targPath) {
  std::string base = cleanPath(basePath);
  std::string targ = cleanPath(targPath);
  if (base == targ) return ".";
  // "." would otherwise be split into a name of its own and cost one ".." too many.
  if (base == ".") base.clear();
  if (isAbs(base) != isAbs(targ)) return "";
  auto b = splitNames(base);
  auto t = splitNames(targ);
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  // The name of the folder a ".." climbed out of is unknown, so there is no way back into it: from
  // "../a" to "b" the answer is empty.
  if (common < b.size() && b[common] == "..") return "";
  std::string rel;
  // One ".." for each base name that is not shared, then the rest of the target: "/a/b" to "/x/y"
  // shares nothing and gives "../../x/y".
  for (size_t i = common; i < b.size(); ++i) rel += rel.empty() ? ".." : "/..";
  for (size_t i = common; i < t.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += t[i];
  }
  return rel;
}

bool isUnder(std::string_view path, std::string_view dir) {
  std::string rel = relPath(dir, path);
  // Names are compared whole, not as a text prefix: "/ab" seen from "/a" is "../ab" and so not
  // under it.
  return !rel.empty() && rel != "." && !rel.starts_with("..");
}

bool IsBlockedDevice(std::string_view path) {
  for (auto p : blockedDevicePaths) {
    if (path == p) return true;
  }
  for (auto p : blockedDevicePrefixes) {
    if (path.starts_with(p)) return true;
  }
  if (!path.starts_with("/proc/")) return false;
  // Parts at "/": "", "proc", the process number, then the entry within the process.
  std::string_view afterProc = path.substr(6);
  size_t slash = afterProc.find('/');
  // For "/proc/42/statm" this gives "42", and `rest` below becomes "/statm". Without a slash the
  // whole remainder is taken.
  std::string_view pid = afterProc.substr(0, slash);
  if (isNumeric(pid)) {
    std::string rest = slash == std::string_view::npos ? "/" : std::string(afterProc.substr(slash));
    for (auto p : blockedProcPatterns) {
      if (rest.starts_with(p)) return true;
    }
  }
  return path.find("/fd/") != std::string_view::npos;
}

const std::set<std::string, std::less<>>& skipDirs() {
  static const std::set<std::string, std::less<>> names = {
      ".git",   "node_modules", "__pycache__", ".svn", ".hg",    ".idea", ".vscode",
      "vendor", ".next",        ".nuxt",       "dist", ".cache", ".tox",  ".mypy_cache"};
  return names;
}

// Stores the values as given. `workspace_` is later compared as text with resolved paths, so it
// should hold no links; `NewFsGuard` sees to that where `realpath` succeeds.
FsGuard::FsGuard(std::string ws, std::string m, std::vector<AllowedDir> a,
                 std::vector<std::string> d)
    : workspace_(std::move(ws)),
      mode_(std::move(m)),
      allowedDirs_(std::move(a)),
      deniedDirs_(std::move(d)) {}

std::shared_ptr<const FsGuard> NewFsGuard(std::string ws, std::string m, std::vector<AllowedDir> a,
                                          std::vector<std::string> d) {
  // `realpath` would stop reading at a NUL byte and resolve a different, shorter path.
  if (!ws.empty() && ws.find('\0') == std::string::npos) {
    if (char* real = ::realpath(ws.c_str(), nullptr)) {
      if (*real != '\0') ws = real;
      std::free(real);
    }
  }
  return std::make_shared<const FsGuard>(std::move(ws), std::move(m), std::move(a), std::move(d));
}

base::Result<std::string> FsGuard::resolve(const std::string& path) const {
  std::string joined = isAbs(path) ? path : joinPath(workspace_, path);
  std::string abs;
  if (isAbs(joined)) {
    abs = cleanPath(joined);
  } else {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return base::Fail(base::Errorf("invalid path: {}", joined));
    }
    abs = cleanPath(std::string(cwd) + "/" + joined);
  }
  // A NUL byte cannot be part of a file name; the system calls would cut the name there.
  if (abs.find('\0') != std::string::npos) {
    return base::Fail(base::Errorf("cannot resolve path: {}", joined));
  }
  auto resolved = resolveLinks(abs);
  if (!resolved) return base::Fail(base::Errorf("cannot resolve path: {}", joined));
  // Tested after the links are resolved, so a workspace link to "/dev/zero" is caught, and
  // "/proc/self" has already become the numbered folder that the patterns expect.
  if (IsBlockedDevice(*resolved))
    return base::Fail(denied("access denied: device path not allowed"));
  return cleanPath(*resolved);
}

bool FsGuard::isDenied(const std::string& resolved) const {
  for (const auto& d : deniedDirs_) {
    // `isUnder` is false for the directory itself, hence the separate comparison.
    if (resolved == d || isUnder(resolved, d)) return true;
  }
  return false;
}

base::Result<std::string> FsGuard::check(const std::string& path, bool write) const {
  std::string resolved = TRY(resolve(path));
  // Comes before the mode, so that "full" does not lift a denial.
  if (isDenied(resolved)) {
    return base::Fail(base::Errorf("access denied: path {} is in a restricted directory", path));
  }
  if (mode_ == "full") return resolved;
  bool inWorkspace =
      isUnder(resolved, workspace_) || (!write && relPath(workspace_, resolved) == ".");
  if (mode_ == "whitelist") {
    if (inWorkspace) return resolved;
    for (const auto& a : allowedDirs_) {
      // An entry without "rw" does not end a write check; a later entry that covers the same path
      // may still grant it.
      if ((!write || a.access == "rw") && isUnder(resolved, a.path)) return resolved;
    }
    if (write) {
      return base::Fail(denied("access denied: directory is read-only or not in allowed list"));
    }
    return base::Fail(base::Errorf("access denied: path {} is outside allowed directories", path));
  }
  // Reached with every mode text other than "full" and "whitelist", the default "" among them.
  if (inWorkspace) return resolved;
  return base::Fail(base::Errorf("access denied: path {} is outside workspace", path));
}

std::string FsGuard::RootOf(const std::string& resolved) const {
  // The workspace goes first, so it wins where an allowed folder overlaps it. The mode is not
  // consulted here.
  if (relPath(workspace_, resolved) == "." || isUnder(resolved, workspace_)) return workspace_;
  for (const auto& a : allowedDirs_) {
    if (isUnder(resolved, a.path)) return cleanPath(a.path);
  }
  return "/";
}

base::Result<std::string> FsGuard::ResolveAndCheckRead(const std::string& path) const {
  return check(path, false);
}

base::Result<std::string> FsGuard::ResolveAndCheckWrite(const std::string& path) const {
  return check(path, true);
}

}  // namespace toolkit::fs
