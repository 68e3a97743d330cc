#include "toolkit/fs/list_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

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

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// The names in a directory (no "." or ".."), or the system's error text.
base::Result<std::vector<std::string>> readNames(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!d) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return base::Fail(base::Errorf("open {}: {}", dir, std::strerror(err)));
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// An entry of `dir` as lstat sees it (a link is not followed); nullopt when it cannot be queried.
std::optional<Entry> lstatEntry(const std::string& dir, const std::string& name,
                                std::string shownName) {
  struct stat st;
  if (::lstat(joinPath(dir, name).c_str(), &st) != 0) return std::nullopt;
  return Entry{std::move(shownName), S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size)};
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
base::Result<std::vector<Entry>> listFlat(const base::Context& ctx, const std::string& dir,
                                          std::string* failure) {
  auto names = readNames(dir);
  if (!names) {
    *failure = "Error: Cannot read directory: " + names.error().message();
    return std::vector<Entry>{};
  }
  std::vector<Entry> entries;
  for (const auto& name : *names) {
    // An entry that vanished since the directory was read is shown by name alone.
    entries.push_back(lstatEntry(dir, name, name).value_or(Entry{name, false, std::nullopt}));
  }
  std::stable_partition(entries.begin(), entries.end(), [](const Entry& e) { return !e.isDir; });
  std::vector<Entry> out;
  const auto& skip = skipDirs();
  for (auto& e : entries) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (!skip.contains(e.name)) out.push_back(std::move(e));
  }
  return out;
}

// Depth-first below `root`, each directory's entries in name order and each directory before
// its contents. Links are not followed; directories named in skipDirs are neither listed nor
// entered; a directory that cannot be read is listed without contents.
base::Status walk(const base::Context& ctx, const std::string& dir, const std::string& relDir,
                  std::vector<Entry>& out) {
  auto names = readNames(dir);
  if (!names) return base::Ok();
  const auto& skip = skipDirs();
  for (const auto& name : *names) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    const std::string rel = relDir.empty() ? name : relDir + "/" + name;
    auto entry = lstatEntry(dir, name, rel);
    if (!entry) continue;
    if (entry->isDir && skip.contains(name)) continue;
    const bool isDir = entry->isDir;
    out.push_back(std::move(*entry));
    if (isDir) TRY(walk(ctx, joinPath(dir, name), rel, out));
  }
  return base::Ok();
}

base::Result<std::string> ListDirTool::Execute(const CallContext& call, const base::Json& params) {
  const base::Context& ctx = call.ctx;
  std::string path = paramString(params, "path");
  if (path.empty()) path = ".";
  const bool recursive = paramBoolDefault(params, "recursive", false);

  auto resolved = guard_->ResolveAndCheckRead(path);
  if (!resolved) return resolved.error().message();
  struct stat st;
  if (::stat(resolved->c_str(), &st) != 0) {
    if (errno == ENOENT) return "Error: Directory not found: " + path;
    return fmt::format("Error: Cannot access path: stat {}: {}", *resolved, std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return fmt::format("Error: {} is a file, not a directory. Use read_file instead.", path);
  }

  std::vector<Entry> entries;
  if (recursive) {
    // The starting directory itself is not listed.
    if (ctx.Done()) return base::Fail(ctx.Err());
    TRY(walk(ctx, *resolved, "", entries));
  } else {
    std::string failure;
    entries = TRY(listFlat(ctx, *resolved, &failure));
    if (!failure.empty()) return failure;
  }
  if (entries.empty()) return fmt::format("[Empty directory: {}]", path);

  std::string out = fmt::format("<directory path=\"{}\" entries=\"{}\">\n", path, entries.size());
  for (const auto& e : entries) {
    out += formatEntry(e.name, e.isDir, e.size ? &*e.size : nullptr);
    out += '\n';
  }
  out += "</directory>";
  return out;
}

}  // namespace

std::string formatEntry(std::string_view name, bool isDir, const int64_t* size) {
  std::string out(name);
  if (isDir) return out + "/";
  if (!size) return out;
  const size_t chars = countChars(name);
  if (chars < 60) out.append(60 - chars, ' ');
  out += fmt::format(" {:>10}", *size);
  return out;
}

std::unique_ptr<Tool> NewListDirTool(std::shared_ptr<const FsGuard> guard) {
  return std::make_unique<ListDirTool>(std::move(guard));
}

}  // namespace toolkit::fs
