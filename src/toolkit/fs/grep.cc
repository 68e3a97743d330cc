#include "toolkit/fs/grep.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "toolkit/fs/beneath.h"
#include "toolkit/fs/grep_file.h"
#include "toolkit/fs/grep_matcher.h"
#include "toolkit/fs/grep_walk.h"
#include "toolkit/params.h"

namespace toolkit::fs {
namespace {

constexpr const char* kDescription =
    R"(Fast content search tool that works with any codebase size.

- Searches file contents using regular expressions
- Supports full regex syntax (e.g. "log.*Error", "function\s+\w+", "import.*fmt")
- Filter files by pattern with the `include` parameter (e.g. "*.go", "*.{ts,tsx}")
- Returns file paths and line numbers with at least one match, sorted by modification time
- Use this tool when you need to find files containing specific patterns
- If you need to identify/count matches within files, use the `count` mode

Modes:
- `content` (default): shows matching lines with line numbers and surrounding context
- `files`: shows only file paths and match counts
- `count`: shows per-file match counts

When to use grep vs glob:
- Use glob when you know the filename pattern
- Use grep when you need to find code by content
- Combine both for complex searches: glob to narrow files, grep to search within them)";

base::Json parameterSchema() {
  base::Json props = base::Json::object();
  props["pattern"] = {
      {"type", "string"},
      {"description",
       "Regular expression pattern to search for (e.g. \"func.*Handler\", \"TODO|FIXME\")"}};
  props["path"] = {
      {"type", "string"},
      {"description", "File or directory to search in (relative to workspace or absolute)"}};
  props["include"] = {
      {"type", "string"},
      {"description", "File pattern to include (e.g., '*.go', '*.py', '*.{ts,tsx}')"}};
  props["mode"] = {{"type", "string"},
                   {"enum", {"content", "files", "count"}},
                   {"description",
                    "Output mode: 'content' (default, shows matching lines), 'files' (file paths "
                    "only), 'count' (per-file counts)"}};
  props["context_lines"] = {
      {"type", "integer"},
      {"minimum", 0},
      {"maximum", 5},
      {"description", "Number of context lines around each match (0-5, default 0)"}};
  base::Json schema = base::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = {"pattern", "path"};
  return schema;
}

enum class Mode { kContent, kFiles, kCount };

// Text other than "count" and "files", the empty string included, means content mode rather than
// an error.
Mode parseMode(const std::string& mode) {
  if (mode == "count") return Mode::kCount;
  if (mode == "files") return Mode::kFiles;
  return Mode::kContent;
}

struct FileHits {
  std::string path;  // resolved
  GrepFileResult result;
};

// Threads are worth starting only when each has this many files to search.
constexpr size_t kFilesPerThread = 16;

// The processors this process may run on: one thread each, as many as there are.
unsigned processorsAvailable() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

// A searching thread holds at most two descriptors at a time: its folder and its file.
constexpr long kDescriptorsPerThread = 2;
// Kept free for whatever else the process opens meanwhile.
constexpr long kSpareDescriptors = 8;
// Descriptors up to this number are counted one by one; beyond it the limit is taken as free.
constexpr long kCountedDescriptors = 1024;

// How many more threads may search with the descriptor table that the calling thread shares
// with the process: those left free under the soft RLIMIT_NOFILE, two per thread.
long threadsForSharedTable() {
  rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur == RLIM_INFINITY) return 1 << 20;
  const long soft = static_cast<long>(lim.rlim_cur);
  long open = 0;
  for (int fd = 0; fd < std::min(soft, kCountedDescriptors); ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) ++open;
  }
  return std::max(0L, (soft - open - kSpareDescriptors) / kDescriptorsPerThread);
}

// Gives the calling thread a descriptor table of its own (a copy of the process's). The
// process's table has one lock that every open and close takes, which many threads opening
// file after file keep waiting for; with a table each they open and close side by side, and
// the soft RLIMIT_NOFILE bounds each table on its own. Only a thread that opens and closes
// nothing it hands to others may do so.
//
// ThreadSanitizer takes descriptor numbers for one table (the same number closed in one
// thread's table and read in another's would be reported as a race), so its builds share it.
bool ownDescriptorTable() {
#if defined(__SANITIZE_THREAD__)
  return false;
#else
  return ::unshare(CLONE_FILES) == 0;
#endif
}

// Searches `files` into `results` (one slot per file, in the same order). Up to `threads`
// threads take the files one at a time in order, so the slots hold the same results whichever
// thread searched which file. Before the 1st, 65th, 129th ... file the context is polled;
// returns false when it was cancelled there. A thread that cannot be started, or that finds
// no descriptors to search with, leaves the files to the others (the calling thread always
// searches), so the answer never depends on how many threads ran.
// The files were collected from the directory `root` (clean paths, sorted) and are opened
// beneath it.
bool searchFiles(const base::Context& ctx, const LineMatcher& matcher, const PathBeneath& root,
                 const std::vector<std::string>& files, const GrepFileOptions& opts,
                 unsigned threads, std::vector<GrepFileResult>& results) {
  std::atomic<size_t> next{0};
  std::atomic<bool> cancelled{false};
  const auto work = [&] {
    std::string buffer;  // each thread's scratch space, reused from file to file
    DirFileOpener opener(root);
    while (!cancelled.load(std::memory_order_relaxed)) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= files.size()) return;
      if (i % 64 == 0 && ctx.Done()) {
        cancelled.store(true, std::memory_order_relaxed);
        return;
      }
      GrepFileResult result;
      if (grepOpenFile(ctx, matcher, opener.Open(files[i]), files[i], opts, buffer, &result)) {
        results[i] = std::move(result);
      }
    }
  };
  // Helpers that keep the process's descriptor table share what it has left.
  std::once_flag budgetOnce;
  std::atomic<long> sharedBudget{0};
  const auto help = [&] {
    if (!ownDescriptorTable()) {
      std::call_once(budgetOnce, [&] { sharedBudget = threadsForSharedTable(); });
      if (sharedBudget.fetch_sub(1) <= 0) return;
    }
    work();
  };
  std::vector<std::jthread> helpers;
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(help);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones running share the work
    }
  }
  work();
  helpers.clear();  // joins them
  return !cancelled.load();
}

class GrepTool : public BaseTool {
 public:
  GrepTool(std::shared_ptr<const FsGuard> guard, unsigned threads)
      : guard_(std::move(guard)), threads_(threads) {
    TName = "grep";
    TDescription = kDescription;
    TParameters = parameterSchema();
    TReadOnly = true;
    TExclusive = false;
  }

  base::Result<std::string> Execute(const CallContext& call, const base::Json& params) override {
    return run(call.ctx, params);
  }

 private:
  std::string run(const base::Context& ctx, const base::Json& params) const;
  std::string shownPath(const std::string& resolved) const;
  std::string render(Mode mode, const std::string& pattern, const std::string& path,
                     const std::vector<FileHits>& hits) const;

  std::shared_ptr<const FsGuard> guard_;
  unsigned threads_;  // 0: one per processor
};

std::string GrepTool::run(const base::Context& ctx, const base::Json& params) const {
  const std::string pattern = paramString(params, "pattern");
  const std::string path = paramString(params, "path");
  const std::string include = paramString(params, "include");
  const Mode mode = parseMode(paramString(params, "mode"));
  const int64_t contextLines = paramIntDefault(params, "context_lines", 0);
  if (pattern.empty() || path.empty()) return "Error: pattern and path are required";

  auto matcher = LineMatcher::Compile(pattern);
  if (!matcher) return "Error: Invalid regex pattern: " + matcher.error().message();
  auto resolved = guard_->ResolveAndCheckRead(path);
  if (!resolved) return resolved.error().message();
  // Queried, walked and opened as the kernel resolves the path beneath the workspace.
  auto cannotAccess = [&](int err) {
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
  const GrepFileOptions opts{.contextLines = contextLines, .retainMatches = mode == Mode::kContent};

  std::vector<std::string> files;
  std::vector<GrepFileResult> results;
  if (S_ISDIR(st.st_mode)) {
    files = collectFiles(ctx, *at, include);
    if (ctx.Done()) return "Error: search cancelled";
    if (files.empty()) return fmt::format("[No files found matching pattern in {}]", path);
    const size_t most = std::max<size_t>(files.size() / kFilesPerThread, 1);
    const unsigned threads = static_cast<unsigned>(
        std::min<size_t>(threads_ == 0 ? processorsAvailable() : threads_, most));
    results.resize(files.size());
    if (!searchFiles(ctx, **matcher, *at, files, opts, threads, results)) {
      return "Error: search cancelled";
    }
  } else {
    // A file named on its own must be a regular file: anything else could block the read or
    // never end it, and is refused.
    if (ctx.Done()) return "Error: search cancelled";
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      return fmt::format("Error: Cannot search file: {} is a {}, not a regular file", *resolved,
                         FileKind(st.st_mode));
    }
    files.push_back(*resolved);
    results.resize(1);
    std::string buffer;
    if (!grepOpenFile(ctx, **matcher,
                      SafeOpenRegularFileAt(entry->dir.get(), entry->name, *resolved), *resolved,
                      opts, buffer, &results[0])) {
      results[0] = GrepFileResult{};
    }
  }
  std::vector<FileHits> hits;
  for (size_t i = 0; i < files.size(); ++i) {
    if (results[i].count > 0) hits.push_back({std::move(files[i]), std::move(results[i])});
  }
  return render(mode, pattern, path, hits);
}

std::string GrepTool::shownPath(const std::string& resolved) const {
  std::string rel = relPath(guard_->Workspace(), resolved);
  return rel.empty() ? resolved : rel;
}

std::string GrepTool::render(Mode mode, const std::string& pattern, const std::string& path,
                             const std::vector<FileHits>& hits) const {
  // Content mode shows only retained matches, at most kMaxMatchesPerFile for each file, so its
  // header counts those and not the sum of the files' counts. In files mode the same attribute
  // gives the number of files.
  size_t retained = 0;
  for (const auto& h : hits) retained += h.result.matches.size();
  const bool none = mode == Mode::kContent ? retained == 0 : hits.empty();
  if (none) return fmt::format("[No matches for pattern '{}' in {}]", pattern, path);

  std::string out;
  if (mode == Mode::kCount) {
    out = fmt::format("<grep pattern=\"{}\" mode=\"count\">\n", pattern);
    for (const auto& h : hits) out += fmt::format("{}: {}\n", shownPath(h.path), h.result.count);
  } else if (mode == Mode::kFiles) {
    // The files were searched in byte order of their resolved paths, so `hits` is in that order.
    out =
        fmt::format("<grep pattern=\"{}\" mode=\"files\" matches=\"{}\">\n", pattern, hits.size());
    for (const auto& h : hits) {
      out += fmt::format("{} ({} matches)\n", shownPath(h.path), h.result.count);
    }
  } else {
    out = fmt::format("<grep pattern=\"{}\" mode=\"content\" matches=\"{}\">\n", pattern, retained);
    for (const auto& h : hits) {
      const std::string shown = shownPath(h.path);
      for (const auto& m : h.result.matches) {
        int64_t n = m.line - static_cast<int64_t>(m.before.size());
        for (const auto& line : m.before) out += fmt::format("  {}:{}: {}\n", shown, n++, line);
        out += fmt::format("> {}:{}: {}\n", shown, m.line, m.text);
        n = m.line + 1;
        for (const auto& line : m.after) out += fmt::format("  {}:{}: {}\n", shown, n++, line);
      }
    }
  }
  out += "</grep>";
  return out;
}

}  // namespace

// A `threads` of 0 is stored as it is and turned into a processor count on each search.
std::unique_ptr<Tool> NewGrepTool(std::shared_ptr<const FsGuard> guard, unsigned threads) {
  return std::make_unique<GrepTool>(std::move(guard), threads);
}

}  // namespace toolkit::fs
