#include "toolkit/fs/grep.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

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

Mode parseMode(const std::string& mode) {
  if (mode == "count") return Mode::kCount;
  if (mode == "files") return Mode::kFiles;
  return Mode::kContent;
}

struct FileHits {
  std::string path;  // resolved
  grepFileResult result;
};

class GrepTool : public BaseTool {
 public:
  explicit GrepTool(std::shared_ptr<const FsGuard> guard) : guard_(std::move(guard)) {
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
  struct stat st;
  if (::stat(resolved->c_str(), &st) != 0) {
    return fmt::format("Error: Cannot access path: stat {}: {}", *resolved, std::strerror(errno));
  }

  std::vector<std::string> files;
  if (S_ISDIR(st.st_mode)) {
    files = collectFiles(ctx, *resolved, include);
  } else {
    files.push_back(*resolved);
  }
  if (ctx.Done()) return "Error: search cancelled";
  if (files.empty()) return fmt::format("[No files found matching pattern in {}]", path);

  const grepFileOptions opts{.contextLines = contextLines, .retainMatches = mode == Mode::kContent};
  std::vector<FileHits> hits;
  std::string buffer;
  for (size_t i = 0; i < files.size(); ++i) {
    if (i % 64 == 0 && ctx.Done()) return "Error: search cancelled";
    grepFileResult result;
    if (!grepFile(ctx, **matcher, files[i], opts, buffer, &result)) continue;
    if (result.count > 0) hits.push_back({files[i], std::move(result)});
  }
  return render(mode, pattern, path, hits);
}

std::string GrepTool::shownPath(const std::string& resolved) const {
  std::string rel = relPath(guard_->Workspace(), resolved);
  return rel.empty() ? resolved : rel;
}

std::string GrepTool::render(Mode mode, const std::string& pattern, const std::string& path,
                             const std::vector<FileHits>& hits) const {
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

std::unique_ptr<Tool> NewGrepTool(std::shared_ptr<const FsGuard> guard) {
  return std::make_unique<GrepTool>(std::move(guard));
}

}  // namespace toolkit::fs
