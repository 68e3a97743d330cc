#include "toolkit/fs/grep_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "toolkit/fs/helpers.h"
#include "toolkit/safe_open.h"

namespace toolkit::fs {
namespace {

// Files are read in blocks of this size: small enough to stay in the processor's caches, large
// enough that a file costs few reads. A line longer than a block grows the buffer, up to the
// line limit.
constexpr size_t kBlockBytes = 128 << 10;

// The length of the text before the first line that is too long to read (16 MiB or more
// without its line feed), or `len` when there is none.
size_t cutAtLongLine(const char* p, size_t len) {
  if (len < LineScanner::kMaxLineBytes) return len;
  size_t start = 0;
  while (start < len) {
    const void* nl = memchr(p + start, '\n', len - start);
    const size_t lf = nl ? static_cast<const char*>(nl) - p : len;
    if (lf - start >= LineScanner::kMaxLineBytes) return start;
    start = lf + 1;
  }
  return len;
}

// The text of the line that starts at `start` and ends at the line feed `lf` (or the end).
std::string lineText(std::string_view text, size_t start, size_t lf) {
  return std::string(text.substr(start, matcher_detail::textEnd(text, start, lf) - start));
}

std::vector<std::string> linesBefore(std::string_view text, size_t lineStart, int64_t n) {
  std::vector<std::string> out;
  size_t cur = lineStart;
  for (int64_t k = 0; k < n && cur > 0; ++k) {
    const size_t lf = cur - 1;
    const size_t start = matcher_detail::lineStartBefore(text, 0, lf);
    out.push_back(lineText(text, start, lf));
    cur = start;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Appends to `out` the lines from `cur` on (a line start) until it holds `n` lines or the text
// ends.
void appendLines(std::string_view text, size_t cur, int64_t n, std::vector<std::string>& out) {
  while (static_cast<int64_t>(out.size()) < n && cur < text.size()) {
    const size_t lf = matcher_detail::lineFeedFrom(text, cur);
    out.push_back(lineText(text, cur, lf));
    cur = lf + 1;
  }
}

// Searches one file's lines as they are read, a stretch of whole lines at a time. A stretch is
// handed over with the lines just before it, so that retained matches can show them; matches
// near a stretch's end get their lines after them from the stretches that follow.
class FileSearch {
 public:
  FileSearch(const LineMatcher& matcher, const std::string& path, const GrepFileOptions& opts)
      : matcher_(matcher),
        path_(path),
        retain_(opts.retainMatches),
        contextLines_(std::max<int64_t>(opts.contextLines, 0)) {}

  // Searches text[from, end): whole lines (the last one ends at a line feed, or at the file's
  // end). text[0, from) holds the lines that came right before them, or the file's start.
  void Search(std::string_view text, size_t from) {
    const bool retaining = stillRetaining();
    if (retaining) fillPending(text, from);
    const std::string_view fresh = text.substr(from);
    size_t counted = 0;  // the line number is known up to this offset in `fresh`
    matcher_.ForEachMatch(fresh, [&](LineSpan span) {
      ++result_.count;
      if (!retaining || result_.matches.size() >= kMaxMatchesPerFile) return true;
      lineNo_ += std::count(fresh.begin() + counted, fresh.begin() + span.begin, '\n');
      counted = span.begin;
      const size_t begin = from + span.begin;
      const size_t end = from + span.end;
      GrepMatch m{
          .path = path_,
          .line = lineNo_,
          .text = std::string(text.substr(begin, end - begin)),
          .before = linesBefore(text, begin, contextLines_),
          .after = {},
      };
      appendLines(text, matcher_detail::lineFeedFrom(text, end) + 1, contextLines_, m.after);
      result_.matches.push_back(std::move(m));
      return true;
    });
    if (retaining) lineNo_ += std::count(fresh.begin() + counted, fresh.end(), '\n');
  }

  // Where the lines to keep for the next stretch begin in `text` (the stretch just searched,
  // with the lines before it): the last contextLines lines while matches are still retained.
  size_t KeepFrom(std::string_view text) const {
    if (!stillRetaining() || contextLines_ == 0) return text.size();
    size_t cur = text.size();
    for (int64_t k = 0; k < contextLines_ && cur > 0; ++k) {
      cur = matcher_detail::lineStartBefore(text, 0, cur - 1);
    }
    return cur;
  }

  GrepFileResult Take() { return std::move(result_); }

 private:
  // Matches are still retained, or some retained match still lacks lines after it.
  bool stillRetaining() const {
    return retain_ &&
           (result_.matches.size() < kMaxMatchesPerFile || pending_ < result_.matches.size());
  }

  // Gives the matches that still lack lines after them the first lines of text[from, end).
  // Those that now have all theirs come first, as matches further on need more lines.
  void fillPending(std::string_view text, size_t from) {
    for (size_t i = pending_; i < result_.matches.size(); ++i) {
      appendLines(text, from, contextLines_, result_.matches[i].after);
    }
    skipComplete();
  }

  void skipComplete() {
    while (pending_ < result_.matches.size() &&
           static_cast<int64_t>(result_.matches[pending_].after.size()) >= contextLines_) {
      ++pending_;
    }
  }

  const LineMatcher& matcher_;
  const std::string& path_;
  const bool retain_;
  const int64_t contextLines_;
  GrepFileResult result_;
  int64_t lineNo_ = 1;  // the number of the line being counted, while retaining
  size_t pending_ = 0;  // matches from here on may still lack lines after them
};

}  // namespace

base::Result<OpenRegularFile> DirFileOpener::Open(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return base::Fail(base::Errorf("safe open requires absolute path: {}", path));
  }
  const std::string_view dir(path.data(), slash == 0 ? 1 : slash);
  if (dir != dir_) {
    dir_.assign(dir);
    auto opened = OpenBeneath(root_.Root(), root_.RelOf(dir_), O_PATH | O_DIRECTORY);
    dirFd_ = opened ? std::move(*opened) : platform::UniqueFd();
    dirErr_ = opened ? 0 : opened.error();
  }
  if (!dirFd_) {
    return base::Fail(base::Errorf("safe open {}: {}", path, std::strerror(dirErr_)));
  }
  return SafeOpenRegularFileAt(dirFd_.get(), path.substr(slash + 1), path);
}

bool grepOpenFile(const base::Context& ctx, const LineMatcher& matcher,
                  base::Result<OpenRegularFile> file, const std::string& path,
                  const GrepFileOptions& opts, std::string& buffer, GrepFileResult* out) {
  // Only regular files: a device or a pipe could block the read or never end it.
  if (!file) return false;
  const int fd = file->fd.get();
  const size_t size = static_cast<size_t>(file->size);
  // A long line of an earlier file may have grown the buffer; give that memory back.
  if (buffer.size() > kBlockBytes) {
    buffer.resize(kBlockBytes);
    buffer.shrink_to_fit();
  }
  if (buffer.size() < kBlockBytes) buffer.resize(kBlockBytes);

  FileSearch search(matcher, path, opts);
  size_t kept = 0;    // buffer[0, kept): searched lines kept for the matches that follow
  size_t filled = 0;  // buffer[kept, filled): read and not yet searched, starting at a line
  size_t total = 0;   // bytes read from the file
  for (bool atEnd = false; !atEnd;) {
    if (filled == buffer.size()) buffer.resize(buffer.size() * 2);
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // a read error keeps what was searched before it
    }
    filled += static_cast<size_t>(n);
    total += static_cast<size_t>(n);
    // The file is searched as long as it was when opened, which saves a read per file that
    // would only find its end. A file that reports no size (as some system files do) is read
    // until a read finds nothing more.
    atEnd = n == 0 || (size > 0 && total >= size);

    size_t end = filled;  // the whole lines read so far end here
    if (!atEnd) {
      const void* lf = memrchr(buffer.data() + kept, '\n', filled - kept);
      end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - buffer.data()) + 1 : kept;
    }
    // A line of 16 MiB or more ends the file before it, whether it is complete or not.
    const size_t stop = kept + cutAtLongLine(buffer.data() + kept, end - kept);
    const bool tooLong = stop < end || filled - end >= LineScanner::kMaxLineBytes;

    if (ctx.Done()) return false;
    if (stop > kept) search.Search(std::string_view(buffer.data(), stop), kept);
    if (tooLong) break;

    // Carry the lines kept for context and the unfinished line to the buffer's start.
    const size_t keepFrom = search.KeepFrom(std::string_view(buffer.data(), end));
    if (keepFrom > 0) std::memmove(buffer.data(), buffer.data() + keepFrom, filled - keepFrom);
    kept = end - keepFrom;
    filled -= keepFrom;
  }
  *out = search.Take();
  return true;
}

}  // namespace toolkit::fs
