#include "toolkit/fs/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "platform/unique_fd.h"
#include "toolkit/fs/beneath.h"
#include "toolkit/fs/file_state.h"
#include "toolkit/fs/helpers.h"
#include "toolkit/params.h"

namespace toolkit::fs {
namespace {

constexpr char kDescription[] =
    R"(Read a file or directory from the filesystem. If the path does not exist, an error is returned.

Usage:
- The `path` parameter can be relative to workspace or absolute.
- By default, returns up to 2000 lines from the start of the file.
- The `offset` parameter is the line number to start from (1-indexed). To read later sections, call again with a larger offset.
- Use the grep tool to find specific content in large files or files with long lines.
- If you are unsure of the correct file path, use the glob tool to look up filenames by pattern.
- Contents are returned with each line prefixed by its line number as `<line>: <content>`. For example, if a file has contents "foo", you receive "1: foo".
- Any line longer than 2000 characters is truncated.
- Call this tool in parallel when you need to read multiple files at once.
- Avoid tiny repeated slices (30 line chunks). If you need more context, read a larger window.
- This tool tracks which files you have read. The edit_file tool will warn if you try to edit a file you haven't read.
- If the path points to a directory, use list_dir instead.)";

// The tool description and the schema both state this number in their text, so all three must
// change together.
constexpr int64_t kDefaultLimit = 2000;

// The minimums here only inform the caller; Execute clamps both numbers itself.
base::Json parameterSchema() {
  base::Json path = {
      {"type", "string"},
      {"description", "Path to the file to read (relative to workspace or absolute)"}};
  base::Json offset = {{"type", "integer"},
                       {"description", "Line number to start reading from (1-indexed, default 1)"},
                       {"minimum", 1}};
  base::Json limit = {{"type", "integer"},
                      {"description", "Maximum number of lines to read (default 2000)"},
                      {"minimum", 1}};
  return {{"type", "object"},
          {"properties", {{"path", path}, {"offset", offset}, {"limit", limit}}},
          {"required", {"path"}}};
}

// The lines of a window and the number of lines in the whole file.
struct Window {
  std::string text;  // the retained lines, each as "<number>: <content>\n"
  int64_t retained = 0;
  // While lines are being read this is also the number of the current line.
  int64_t total = 0;
};

// Streams the file: the lines of the window are kept, the rest only counted. The context is
// polled before every kept or skipped line, and before every block that is only counted.
base::Result<Window> readWindow(const CallContext& call, int fd, int64_t size, int64_t offset,
                                int64_t limit) {
  Window w;
  LineScanner lines(fd, size);
  std::string_view line;
  auto out = std::back_inserter(w.text);
  while (w.retained < limit) {
    // When the lines run out inside the window, total already covers them all and nothing is left
    // to count.
    if (!lines.Next(&line)) return w;
    if (call.ctx.Done()) return base::Fail(call.ctx.Err());
    ++w.total;
    if (w.total < offset) continue;
    fmt::format_to(out, "{}: ", w.total);
    // The view is valid only until the next call to Next, so the bytes are copied now.
    w.text.append(line);
    w.text.push_back('\n');
    ++w.retained;
  }
  bool cancelled = false;
  // CountRest returns a partial count when stopped. Keeping the last poll's answer tells that
  // apart from a full count, so a wrong total is never returned.
  w.total += lines.CountRest([&] { return cancelled = call.ctx.Done(); });
  if (cancelled) return base::Fail(call.ctx.Err());
  return w;
}

class ReadFileTool : public BaseTool {
 public:
  explicit ReadFileTool(std::shared_ptr<const FsGuard> guard) : guard_(std::move(guard)) {
    TName = "read_file";
    TDescription = kDescription;
    TParameters = parameterSchema();
    TReadOnly = true;
    TExclusive = false;
  }

  base::Result<std::string> Execute(const CallContext& ctx, const base::Json& params) override {
    std::string path = paramString(params, "path");
    if (path.empty()) return std::string("Error: path is required");
    // Line numbers start at 1, and a window cannot hold fewer than no lines; values outside
    // would only make the closing note count wrongly.
    int64_t offset = std::max<int64_t>(paramIntDefault(params, "offset", 1), 1);
    int64_t limit = std::max<int64_t>(paramIntDefault(params, "limit", kDefaultLimit), 0);

    auto resolved = guard_->ResolveAndCheckRead(path);
    if (!resolved) return resolved.error().message();
    // The file is found, queried and opened as the kernel resolves it beneath the workspace.
    auto cannotAccess = [&](int err) {
      if (err == ENOENT) return "Error: File not found: " + path;
      return fmt::format("Error: Cannot access file: stat {}: {}", *resolved, std::strerror(err));
    };
    auto at = PathBeneath::Of(*guard_, *resolved);
    if (!at) return cannotAccess(at.error());
    auto entry = at->Parent();
    if (!entry) return cannotAccess(entry.error());
    struct stat st;
    if (::fstatat(entry->dir.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return cannotAccess(errno);
    }
    if (S_ISDIR(st.st_mode)) {
      return fmt::format("Error: {} is a directory, not a file. Use list_dir instead.", path);
    }
    auto notRegular = [&](mode_t mode) {
      return fmt::format("Error: Cannot open file: {} is a {}, not a regular file", *resolved,
                         FileKind(mode));
    };
    // A FIFO, device or socket is refused before it is opened (opening one can block or act on
    // a device); the open is non-blocking and its file checked again, for one swapped in since.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return notRegular(st.st_mode);
    const int fdNum = ::openat(entry->dir.get(), entry->name.c_str(),
                               O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fdNum < 0) {
      return fmt::format("Error: Cannot open file: safe open {}: {}", *resolved,
                         std::strerror(errno));
    }
    platform::UniqueFd fd(fdNum);
    if (::fstat(fd.get(), &st) != 0) {
      return fmt::format("Error: Cannot open file: stat {}: {}", *resolved, std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) return notRegular(st.st_mode);
    auto table = FileStatesFromContext(ctx);
    if (table->IsUnchanged(*resolved, fd.get(), offset, limit)) {
      return fmt::format("[File unchanged since last read: {}]", path);
    }

    Window w = TRY(readWindow(ctx, fd.get(), static_cast<int64_t>(st.st_size), offset, limit));
    if (w.retained == 0 && w.total > 0) {
      return fmt::format("[File {} has {} lines, offset {} is beyond end]", path, w.total, offset);
    }
    table->RecordRead(*resolved, fd.get(), offset, limit);
    fd.reset();
    std::string result = fmt::format("<file path=\"{}\">\n", path);
    result += w.text;
    // offset + limit - 1 < total, written so that it cannot overflow.
    if (limit < w.total - offset + 1) {
      fmt::format_to(std::back_inserter(result), "\n... ({} more lines, showing {}-{} of {})\n",
                     w.total - offset + 1 - limit, offset, offset + w.retained - 1, w.total);
    }
    result += "</file>";
    return result;
  }

 private:
  std::shared_ptr<const FsGuard> guard_;
};

}  // namespace

std::unique_ptr<Tool> NewReadFileTool(std::shared_ptr<const FsGuard> guard) {
  return std::make_unique<ReadFileTool>(std::move(guard));
}

}  // namespace toolkit::fs
