/*
 * Lists the files a directory search should read, in sorted order. collectFiles walks the tree
 * with its own stack, reading each directory whole through OpenBeneath, passing over skipped
 * directories and keeping names that fit the include glob and isTextFile. Whatever is not a
 * directory counts as a file here, links and FIFOs too, so the caller has to check what it opens.
 */
#include "toolkit/fs/grep_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "toolkit/fs/fsguard.h"
#include "toolkit/fs/glob.h"

namespace toolkit::fs {
namespace {

// Entries need their dot and lower case, since isTextFile lowers the name's extension before
// comparing.
constexpr std::array<std::string_view, 47> kTextExtensions = {
    ".txt",          ".md",       ".go",  ".py",    ".js",   ".ts",    ".jsx", ".tsx",
    ".json",         ".yaml",     ".yml", ".toml",  ".xml",  ".html",  ".css", ".sh",
    ".bash",         ".zsh",      ".sql", ".rs",    ".java", ".c",     ".cpp", ".h",
    ".hpp",          ".rb",       ".php", ".swift", ".kt",   ".scala", ".r",   ".lua",
    ".vim",          ".el",       ".cfg", ".ini",   ".conf", ".log",   ".env", ".gitignore",
    ".dockerignore", ".makefile", ".mod", ".sum",   ".lock", ".csv",   ".tsv",
};

std::string_view baseName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string joinPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  // Keeps a root of "/" from giving "//name".
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

struct DirEntry {
  std::string name;
  bool isDir;
};

// The entries of one directory (without "." and ".."), read at once so that no descriptor stays
// open while the walk goes deeper. A directory that cannot be opened gives no entries. The
// records are read straight from the descriptor: a directory stream would first query the
// descriptor's flags and status, three calls more for every directory of a search.
std::vector<DirEntry> readEntries(const PathBeneath& root, const std::string& dir) {
  std::vector<DirEntry> out;
  auto opened = OpenBeneath(root.Root(), root.RelOf(dir), O_RDONLY | O_DIRECTORY);
  if (!opened) return out;
  const int fd = opened->get();
  // Aligned because the records are read in place through a dirent64 pointer.
  alignas(dirent64) char buf[32 << 10];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the directory; on a failure the entries read so far are kept.
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      at += e->d_reclen;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool isDir = e->d_type == DT_DIR;
      // Some file systems report no type. The link itself is examined, not its target, so a link
      // to a directory is not entered here either.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        isDir = S_ISDIR(st.st_mode);
      }
      out.push_back({std::string(name), isDir});
    }
  }
  return out;
}

}  // namespace

bool isTextFile(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  const std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(last.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    // Lowers ASCII letters only, whatever the locale.
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return std::find(kTextExtensions.begin(), kTextExtensions.end(), ext) != kTextExtensions.end();
}

std::vector<std::string> collectFiles(const base::Context& ctx, const PathBeneath& at,
                                      std::string_view include) {
  std::vector<std::string> files;
  const std::string& root = at.Path();
  const auto& skip = skipDirs();
  // The starting directory gets the same test as those below it.
  if (skip.contains(baseName(root))) return files;
  std::vector<std::string> pending = {root};
  size_t visited = 0;
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    for (auto& e : readEntries(at, dir)) {
      if (e.isDir) {
        if (!skip.contains(e.name)) pending.push_back(joinPath(dir, e.name));
        continue;
      }
      // Checked at every 128th file. The list returned then is partial and unsorted, so the caller
      // must check the context itself.
      if (++visited % 128 == 0 && ctx.Done()) return files;
      // The glob is given the bare name, not the path.
      if (!include.empty() && !GlobMatch(include, e.name)) continue;
      if (isTextFile(e.name)) files.push_back(joinPath(dir, e.name));
    }
  }
  // Directory order and the stack's last-in-first-out order are arbitrary; sorting makes the
  // answer repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace toolkit::fs
