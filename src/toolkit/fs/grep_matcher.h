// Finding the lines of a text that a regular expression matches anywhere in.
//
// The result is defined line by line: the text is cut at line feeds (a carriage return right
// before a line feed is not part of the line) and each line is tried on its own. Trying every
// line with its own search is slow, so the matcher searches large stretches of text at once
// and only looks at the lines around the hits:
//
// - An expression that is a plain literal, or an alternation of plain literals, is found with
//   a literal search; a line holding one of the literals is a match, no regular expression runs.
// - An expression whose every match contains a literal of a few bytes (the "struct" of
//   "struct\s+\w+") looks for that literal, and only the lines that hold it are tried, each on
//   its own.
// - Otherwise the expression runs in multi-line mode, never matching a line feed, over the
//   whole stretch, starting at a line start. A hit that lies inside one line's text is a match
//   of that line; a hit that touches its line end (a carriage return, "\C") is checked again
//   on its line alone. The search goes on at the next line, so no line is passed over: the
//   leftmost hit never lies after a line that matches on its own.
// - Expressions whose meaning changes in multi-line mode (\A, \z, a flag group that turns
//   multi-line mode off) and "$" on text with carriage returns fall back to line by line.
#pragma once

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"
#include "toolkit/fs/grep_literal.h"

namespace toolkit::fs {

// A matching line: byte offsets of its text (without the line feed and a carriage return
// before it) inside the searched stretch.
struct LineSpan {
  size_t begin;
  size_t end;
};

class LineMatcher {
 public:
  // Compiles `pattern` with RE2 (Perl-like syntax, leftmost-first, case-sensitive). The error
  // message is the parser's.
  static base::Result<std::unique_ptr<LineMatcher>> Compile(std::string_view pattern);

  // Whether the expression matches anywhere in `line` (one line, no line feed).
  bool MatchesLine(std::string_view line) const;

  // Calls `visit` with every matching line of `text`, in order, until it returns false.
  // `text` is whole lines: it ends after a line feed or at the end of the last line.
  // Returns false when `visit` stopped it.
  template <typename Visit>
  bool ForEachMatch(std::string_view text, Visit&& visit) const;

 private:
  LineMatcher() = default;
  // A literal's next position before it has been looked for.
  static constexpr size_t kNotSearched = std::string_view::npos - 1;
  // The start of the next hit at or after `from`, or npos.
  size_t nextLiteralHit(std::string_view text, size_t from, std::vector<size_t>& next) const;
  bool nextHit(std::string_view text, size_t from, size_t* hitBegin, size_t* hitEnd) const;

  std::unique_ptr<RE2> line_;   // the expression as given, for one line at a time
  std::unique_ptr<RE2> block_;  // multi-line form; null when it would not give the same lines
  bool usesDollar_ = false;     // "$" sees a carriage return before a line feed differently
  std::vector<LiteralFinder> literals_;           // the plain literals of a literal alternation
  std::optional<MultiLiteralFinder> anyLiteral_;  // all of them in one pass, when few enough
  std::optional<LiteralFinder> required_;         // a literal that every match contains
};

namespace matcher_detail {
// The longest run of plain characters that every match of `pattern` contains, judged on the
// pattern's text and erring towards none: empty when the pattern has an alternation, a flag
// group, a non-ASCII byte or an escape whose reach is not plain (\x{..}, \p{..}, \Q..\E).
std::string requiredLiteral(std::string_view pattern);

inline size_t lineStartBefore(std::string_view text, size_t from, size_t pos) {
  const void* nl = memrchr(text.data() + from, '\n', pos - from);
  return nl ? static_cast<const char*>(nl) - text.data() + 1 : from;
}
inline size_t lineFeedFrom(std::string_view text, size_t pos) {
  const void* nl = memchr(text.data() + pos, '\n', text.size() - pos);
  return nl ? static_cast<const char*>(nl) - text.data() : text.size();
}
// The end of the line's text: before its line feed and a carriage return right before that.
inline size_t textEnd(std::string_view text, size_t begin, size_t lf) {
  if (lf < text.size() && lf > begin && text[lf - 1] == '\r') return lf - 1;
  return lf;
}
}  // namespace matcher_detail

template <typename Visit>
bool LineMatcher::ForEachMatch(std::string_view text, Visit&& visit) const {
  using namespace matcher_detail;
  if (required_) {
    // Only a line holding the literal can match; the literal holds no line feed.
    for (size_t pos = 0; pos < text.size();) {
      const size_t hit = required_->Find(text, pos);
      if (hit == std::string_view::npos) return true;
      const size_t begin = lineStartBefore(text, pos, hit);
      const size_t lf = lineFeedFrom(text, hit);
      const size_t end = textEnd(text, begin, lf);
      if (MatchesLine(text.substr(begin, end - begin)) && !visit(LineSpan{begin, end})) {
        return false;
      }
      pos = lf + 1;
    }
    return true;
  }
  const bool lineByLine =
      literals_.empty() && (!block_ || (usesDollar_ && memchr(text.data(), '\r', text.size())));
  if (lineByLine) {
    for (size_t pos = 0; pos < text.size();) {
      const size_t lf = lineFeedFrom(text, pos);
      const size_t end = textEnd(text, pos, lf);
      if (MatchesLine(text.substr(pos, end - pos)) && !visit(LineSpan{pos, end})) return false;
      pos = lf + 1;
    }
    return true;
  }
  std::vector<size_t> next(anyLiteral_ ? 0 : literals_.size(), kNotSearched);
  for (size_t pos = 0; pos < text.size();) {
    size_t hit = 0, hitEnd = 0;
    if (anyLiteral_) {
      hit = anyLiteral_->Find(text, pos);
      if (hit == std::string_view::npos) return true;
    } else if (!literals_.empty()) {
      hit = nextLiteralHit(text, pos, next);
      if (hit == std::string_view::npos) return true;
    } else if (!nextHit(text, pos, &hit, &hitEnd)) {
      return true;
    }
    // A hit right after the final line feed belongs to no line.
    if (hit == text.size() && text.back() == '\n') return true;
    const size_t begin = lineStartBefore(text, pos, hit);
    const size_t lf = lineFeedFrom(text, hit);
    const size_t end = textEnd(text, begin, lf);
    const bool inside = !literals_.empty() || (hit <= end && hitEnd <= end);
    if ((inside || MatchesLine(text.substr(begin, end - begin))) && !visit(LineSpan{begin, end})) {
      return false;
    }
    pos = lf + 1;
  }
  return true;
}

}  // namespace toolkit::fs
