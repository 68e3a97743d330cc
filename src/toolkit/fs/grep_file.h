// Searching one file for grep: which lines match, how many, and the retained matches with
// their context lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/unique_fd.h"
#include "toolkit/fs/beneath.h"
#include "toolkit/fs/grep_matcher.h"
#include "toolkit/safe_open.h"

namespace toolkit::fs {

// One matching line with the lines around it.
struct GrepMatch {
  std::string path;  // the file's resolved path
  int64_t line = 0;  // counted from 1
  std::string text;
  std::vector<std::string> before;
  std::vector<std::string> after;
};

// At most this many matches of one file are retained (all are counted).
inline constexpr size_t kMaxMatchesPerFile = 500;

struct GrepFileResult {
  int64_t count = 0;  // matching lines, retained or not
  std::vector<GrepMatch> matches;
};

struct GrepFileOptions {
  int64_t contextLines = 0;   // lines shown before and after each match; <= 0 means none
  bool retainMatches = true;  // false when only the counts are wanted
};

// Opens the files of a directory search as SafeOpenRegularFileAt does, each beneath the root of
// the searched path as the kernel resolves it (beneath.h). Their list is sorted, so the files
// of one directory come one after another: the directory is opened once for them, and each
// file costs the lookup of its own name instead of its whole path.
class DirFileOpener {
 public:
  explicit DirFileOpener(const PathBeneath& root) : root_(root) {}

  // `path` is absolute and clean, and lies below the root.
  base::Result<OpenRegularFile> Open(const std::string& path);

 private:
  const PathBeneath& root_;
  std::string dir_;
  platform::UniqueFd dirFd_;  // dir_ opened beneath the root, or invalid
  int dirErr_ = 0;            // why dir_ could not be opened
};

// Searches `file`, the file at `path` that the caller opened with the safe open (or the error
// of that open; beneath.h, SafeOpenRegularFileAt), which refuses a link in the last component.
// The file is read in blocks and searched a stretch of whole lines at a time; the line rules
// are read_file's (a line feed ends a line, a carriage return before it is dropped, a line of
// 16 MiB or more ends the file before it). Returns false, and nothing else, when the file
// cannot be searched: it could not be opened, it is not a regular file, or `ctx` was cancelled
// while it was searched. `buffer` is scratch space that callers reuse from file to file.
bool grepOpenFile(const base::Context& ctx, const LineMatcher& matcher,
                  base::Result<OpenRegularFile> file, const std::string& path,
                  const GrepFileOptions& opts, std::string& buffer, GrepFileResult* out);

}  // namespace toolkit::fs
