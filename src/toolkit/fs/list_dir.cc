#include "toolkit/fs/list_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "platform/sys_error.h"
#include "toolkit/fs/beneath.h"
#include "toolkit/params.h"

namespace toolkit::fs {
namespace {

constexpr const char* kDescription =
    R"(List files and directories in a given path. Returns entry names, sizes, and types.

Usage:
- Returns directory entries sorted: files first (alphabetically), then subdirectories.
- Directories are shown with a trailing `/` suffix.
- Automatically skips common non-essential directories: .git, node_modules, __pycache__, vendor, dist, .cache, and others.
- Use `recursive=true` to traverse subdirectories (skips the same ignored directories).
- For finding files by name pattern, use glob instead.
- For reading a specific file's contents, use read_file instead.)";

base::Json parameterSchema() {
  base::Json props = base::Json::object();
  props["path"] = {{"type", "string"},
                   {"description",
                    "Directory path to list (relative to workspace or absolute). Defaults to "
                    "workspace root."}};
  props["recursive"] = {{"type", "boolean"},
                        {"description", "List recursively into subdirectories (default false)"}};
  base::Json schema = base::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = {"path"};
  return schema;
}

// Characters as the padding counts them: each valid UTF-8 sequence is one, and so is each byte
// that is not part of one.
size_t countChars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80             ? 1
                 : (b & 0xE0) == 0xC0 ? 2
                 : (b & 0xF0) == 0xE0 ? 3
                 : (b & 0xF8) == 0xF0 ? 4
                                      : 1;
    if (len > 1) {
      std::string_view seq = s.substr(i, len);
      bool ok = seq.size() == len;
      for (size_t k = 1; ok && k < len; ++k)
        ok = (static_cast<unsigned char>(seq[k]) & 0xC0) == 0x80;
      // Overlong forms, surrogates and values past U+10FFFF are not valid either.
      if (ok) {
        const auto b1 = static_cast<unsigned char>(seq[1]);
        ok = !(len == 2 && b < 0xC2) && !(len == 3 && b == 0xE0 && b1 < 0xA0) &&
             !(len == 3 && b == 0xED && b1 >= 0xA0) && !(len == 4 && b == 0xF0 && b1 < 0x90) &&
             !(len == 4 && (b > 0xF4 || (b == 0xF4 && b1 >= 0x90)));
      }
      if (!ok) len = 1;
    }
    i += len;
  }
  return n;
}

struct Entry {
  std::string name;  // the name, or the path relative to the listed directory
  bool isDir = false;
  std::optional<int64_t> size;
};

// One entry of a directory as lstat saw it.
struct DirItem {
  std::string name;
  bool queried = false;  // false when lstat failed (the entry vanished since it was read)
  bool isDir = false;
  int64_t size = 0;
};

// The entries of a directory (no "." or ".."), in byte order of their names, each queried with
// lstat relative to the open directory (links are not followed), or the system's error text.
// The directory is `rel` below the root `at`, opened as the kernel resolves it beneath that
// root; `dir` is its whole path, for the error text. Stops querying when `ctx` is cancelled and
// sets `*cancelled`.
base::Result<std::vector<DirItem>> readDir(const base::Context& ctx, const PathBeneath& at,
                                           const std::string& rel, const std::string& dir,
                                           bool* cancelled) {
  auto opened = OpenBeneath(at.Root(), rel, O_RDONLY | O_DIRECTORY);
  if (!opened) return base::Fail(platform::SysError("open", dir, opened.error()));
  const int fd = opened->release();
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int err = errno;
    ::close(fd);
    return base::Fail(platform::SysError("open", dir, err));
  }
  std::vector<DirItem> items;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") items.push_back({.name = std::string(name)});
  }
  std::sort(items.begin(), items.end(),
            [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
  for (auto& item : items) {
    if (ctx.Done()) {
      *cancelled = true;
      break;
    }
    struct stat st;
    if (::fstatat(::dirfd(d), item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    item.queried = true;
    item.isDir = S_ISDIR(st.st_mode);
    item.size = static_cast<int64_t>(st.st_size);
  }
  ::closedir(d);
  return items;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

class ListDirTool : public BaseTool {
 public:
  explicit ListDirTool(std::shared_ptr<const FsGuard> guard) : guard_(std::move(guard)) {
    TName = "list_dir";
    TDescription = kDescription;
    TParameters = parameterSchema();
    TReadOnly = true;
    TExclusive = false;
  }

  base::Result<std::string> Execute(const CallContext& call, const base::Json& params) override;

 private:
  std::shared_ptr<const FsGuard> guard_;
};

// The directory's own entries: non-directories first, then directories, each group in byte
// order of the names. Names in skipDirs are left out whatever they are.
base::Result<std::vector<Entry>> listFlat(const base::Context& ctx, const PathBeneath& at,
                                          std::string* failure) {
  bool cancelled = false;
  auto items = readDir(ctx, at, at.Rel(), at.Path(), &cancelled);
  if (!items) {
    *failure = "Error: Cannot read directory: " + items.error().message();
    return std::vector<Entry>{};
  }
  if (cancelled) return base::Fail(ctx.Err());
  // Two passes over the names in order: the non-directories, then the directories.
  std::vector<Entry> out;
  out.reserve(items->size());
  const auto& skip = skipDirs();
  for (const bool dirs : {false, true}) {
    for (auto& item : *items) {
      if ((item.queried && item.isDir) != dirs) continue;
      if (ctx.Done()) return base::Fail(ctx.Err());
      if (skip.contains(item.name)) continue;
      // An entry that vanished since the directory was read is shown by name alone.
      out.push_back(item.queried ? Entry{std::move(item.name), item.isDir, item.size}
                                 : Entry{std::move(item.name), false, std::nullopt});
    }
  }
  return out;
}

// Depth-first below `root`, each directory's entries in name order and each directory before
// its contents. Links are not followed; directories named in skipDirs are neither listed nor
// entered; a directory that cannot be read is listed without contents.
// Each folder is opened beneath the root, so a folder swapped for a link to the outside while
// the walk runs is not entered; no descriptor stays open while the walk goes deeper.
base::Status walk(const base::Context& ctx, const PathBeneath& at, const std::string& dirRel,
                  const std::string& relDir, std::vector<Entry>& out) {
  bool cancelled = false;
  auto items = readDir(ctx, at, dirRel, at.Join(dirRel), &cancelled);
  if (!items) return base::Ok();
  const auto& skip = skipDirs();
  for (auto& item : *items) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (!item.queried) continue;
    if (item.isDir && skip.contains(item.name)) continue;
    std::string rel = relDir.empty() ? item.name : relDir + "/" + item.name;
    out.push_back(Entry{rel, item.isDir, item.size});
    if (item.isDir) {
      TRY(walk(ctx, at, dirRel == "." ? item.name : joinPath(dirRel, item.name), rel, out));
    }
  }
  if (cancelled) return base::Fail(ctx.Err());
  return base::Ok();
}

base::Result<std::string> ListDirTool::Execute(const CallContext& call, const base::Json& params) {
  const base::Context& ctx = call.ctx;
  std::string path = paramString(params, "path");
  if (path.empty()) path = ".";
  const bool recursive = paramBoolDefault(params, "recursive", false);

  auto resolved = guard_->ResolveAndCheckRead(path);
  if (!resolved) return resolved.error().message();
  // Queried and listed as the kernel resolves the path beneath the workspace.
  auto cannotAccess = [&](int err) {
    if (err == ENOENT) return "Error: Directory not found: " + path;
    return fmt::format("Error: Cannot access path: stat {}: {}", *resolved, std::strerror(err));
  };
  auto at = PathBeneath::Of(*guard_, *resolved);
  if (!at) return cannotAccess(at.error());
  auto entry = at->Parent();
  if (!entry) return cannotAccess(entry.error());
  struct stat st;
  if (::fstatat(entry->dir.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return cannotAccess(errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return fmt::format("Error: {} is a file, not a directory. Use read_file instead.", path);
  }

  std::vector<Entry> entries;
  if (recursive) {
    // The starting directory itself is not listed.
    if (ctx.Done()) return base::Fail(ctx.Err());
    TRY(walk(ctx, *at, at->Rel(), "", entries));
  } else {
    std::string failure;
    entries = TRY(listFlat(ctx, *at, &failure));
    if (!failure.empty()) return failure;
  }
  if (entries.empty()) return fmt::format("[Empty directory: {}]", path);

  // Each entry takes its name and at most 72 bytes more: reserving that once spares the
  // copies of a growing text.
  size_t bytes = 64 + path.size();
  for (const auto& e : entries) bytes += e.name.size() + 73;
  std::string out;
  out.reserve(bytes);
  fmt::format_to(std::back_inserter(out), "<directory path=\"{}\" entries=\"{}\">\n", path,
                 entries.size());
  for (const auto& e : entries) {
    appendEntry(out, e.name, e.isDir, e.size ? &*e.size : nullptr);
    out += '\n';
  }
  out += "</directory>";
  return out;
}

}  // namespace

void appendEntry(std::string& out, std::string_view name, bool isDir, const int64_t* size) {
  out.append(name);
  if (isDir) {
    out += '/';
    return;
  }
  if (!size) return;
  const size_t chars = countChars(name);
  if (chars < 60) out.append(60 - chars, ' ');
  fmt::format_to(std::back_inserter(out), " {:>10}", *size);
}

std::string formatEntry(std::string_view name, bool isDir, const int64_t* size) {
  std::string out;
  appendEntry(out, name, isDir, size);
  return out;
}

std::unique_ptr<Tool> NewListDirTool(std::shared_ptr<const FsGuard> guard) {
  return std::make_unique<ListDirTool>(std::move(guard));
}

}  // namespace toolkit::fs
