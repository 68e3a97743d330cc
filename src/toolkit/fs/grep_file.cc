#include "toolkit/fs/grep_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "toolkit/fs/helpers.h"
#include "toolkit/safe_open.h"

namespace toolkit::fs {
namespace {

// The search polls the context between stretches of about this many bytes (ending at a line
// end), so a cancelled search stops soon without a poll per line.
constexpr size_t kStretchBytes = 1 << 20;

// Reads the open file into `buf` (used as capacity; only the first bytes are the file) and
// returns how many bytes it holds. A read error keeps the complete lines read before it.
size_t readAll(int fd, size_t sizeHint, std::string& buf) {
  if (buf.size() < sizeHint + 1) buf.resize(sizeHint + 1);
  size_t len = 0;
  for (;;) {
    if (len == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = ::read(fd, buf.data() + len, buf.size() - len);
    if (n == 0) return len;
    if (n < 0) {
      if (errno == EINTR) continue;
      const void* nl = memrchr(buf.data(), '\n', len);
      return nl ? static_cast<const char*>(nl) - buf.data() + 1 : 0;
    }
    len += static_cast<size_t>(n);
  }
}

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

std::vector<std::string> linesAfter(std::string_view text, size_t lineEnd, int64_t n) {
  std::vector<std::string> out;
  size_t cur = matcher_detail::lineFeedFrom(text, lineEnd) + 1;
  for (int64_t k = 0; k < n && cur < text.size(); ++k) {
    const size_t lf = matcher_detail::lineFeedFrom(text, cur);
    out.push_back(lineText(text, cur, lf));
    cur = lf + 1;
  }
  return out;
}

}  // namespace

bool grepFile(const base::Context& ctx, const LineMatcher& matcher, const std::string& path,
              const grepFileOptions& opts, std::string& buffer, grepFileResult* out) {
  auto fd = SafeOpenFile(path);
  if (!fd) return false;
  struct stat st;
  // Only regular files: a device or a pipe could block the read or never end it.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size_t len = readAll(fd->get(), static_cast<size_t>(st.st_size), buffer);
  len = cutAtLongLine(buffer.data(), len);
  const std::string_view text(buffer.data(), len);

  grepFileResult result;
  const int64_t ctxLines = std::max<int64_t>(opts.contextLines, 0);
  size_t counted = 0;  // line numbers are known up to this line start
  int64_t lineNo = 1;
  for (size_t pos = 0; pos < len;) {
    if (ctx.Done()) return false;
    size_t stretchEnd = len;
    if (len - pos > kStretchBytes) {
      stretchEnd = matcher_detail::lineFeedFrom(text, pos + kStretchBytes - 1);
      stretchEnd = std::min(stretchEnd + 1, len);
    }
    matcher.ForEachMatch(text.substr(pos, stretchEnd - pos), [&](LineSpan span) {
      ++result.count;
      if (!opts.retainMatches || result.matches.size() >= kMaxMatchesPerFile) return true;
      const size_t begin = pos + span.begin;
      const size_t end = pos + span.end;
      lineNo += std::count(text.begin() + counted, text.begin() + begin, '\n');
      counted = begin;
      result.matches.push_back(grepMatch{
          .path = path,
          .line = lineNo,
          .text = std::string(text.substr(begin, end - begin)),
          .before = linesBefore(text, begin, ctxLines),
          .after = linesAfter(text, end, ctxLines),
      });
      return true;
    });
    pos = stretchEnd;
  }
  *out = std::move(result);
  return true;
}

}  // namespace toolkit::fs
