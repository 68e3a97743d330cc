#include "toolkit/fs/grep_matcher.h"

#include <cstring>

namespace toolkit::fs {
namespace {

RE2::Options matcherOptions() {
  RE2::Options opts;  // Perl-like syntax, UTF-8, leftmost-first, case-sensitive
  opts.set_log_errors(false);
  return opts;
}

// Characters with a meaning of their own in the expression syntax.
bool isMeta(char c) {
  return std::strchr("\\.+*?()|[]{}^$", c) != nullptr || c == '\n' || c == '\r' || c == '\0';
}

// The branches of `pattern` when it is one plain literal or an alternation of non-empty plain
// literals; empty otherwise.
std::vector<std::string> plainLiterals(std::string_view pattern) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : pattern) {
    if (c == '|') {
      if (cur.empty()) return {};
      out.push_back(std::move(cur));
      cur.clear();
    } else if (isMeta(c)) {
      return {};
    } else {
      cur.push_back(c);
    }
  }
  if (cur.empty()) return {};
  out.push_back(std::move(cur));
  return out;
}

// Whether running the expression in multi-line mode over many lines could miss a line that
// matches on its own. Judged on the text, erring towards "yes": \A and \z mean the text's ends
// (one line's ends when lines are searched alone), and a flag group may turn multi-line mode off.
bool changesInMultiLine(std::string_view pattern) {
  for (size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (pattern[i + 1] == 'A' || pattern[i + 1] == 'z') return true;
      ++i;  // the escaped character is not a group opener
      continue;
    }
    if (pattern[i] == '(' && pattern[i + 1] == '?') {
      for (size_t k = i + 2; k < pattern.size() && pattern[k] != ')' && pattern[k] != ':'; ++k) {
        if (pattern[k] == '-' || pattern[k] == 'm') return true;
      }
    }
  }
  return false;
}

}  // namespace

base::Result<std::unique_ptr<LineMatcher>> LineMatcher::Compile(std::string_view pattern) {
  std::unique_ptr<LineMatcher> m(new LineMatcher());
  m->line_ =
      std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), matcherOptions());
  if (!m->line_->ok()) return base::Fail(base::Error(m->line_->error()));
  m->literals_ = plainLiterals(pattern);
  if (m->literals_.empty() && !changesInMultiLine(pattern)) {
    std::string multi = "(?m)";
    multi.append(pattern);
    // never_nl keeps every hit inside one line, so a search never runs on past a line end
    // (without it, "a[^x]*" would scan to the end of the text from every line). Lines hold no
    // line feed, so this changes no line's answer.
    RE2::Options opts = matcherOptions();
    opts.set_never_nl(true);
    auto block = std::make_unique<RE2>(multi, opts);
    // Should the multi-line form not compile (it is longer), line by line still gives the answer.
    if (block->ok()) m->block_ = std::move(block);
  }
  m->usesDollar_ = pattern.find('$') != std::string_view::npos;
  return m;
}

bool LineMatcher::MatchesLine(std::string_view line) const {
  return line_->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED,
                      nullptr, 0);
}

size_t LineMatcher::nextLiteralHit(std::string_view text, size_t from,
                                   std::vector<size_t>& next) const {
  size_t best = std::string_view::npos;
  for (size_t i = 0; i < literals_.size(); ++i) {
    if (next[i] == kNotSearched || (next[i] != std::string_view::npos && next[i] < from)) {
      const auto& lit = literals_[i];
      const void* p = memmem(text.data() + from, text.size() - from, lit.data(), lit.size());
      next[i] = p ? static_cast<const char*>(p) - text.data() : std::string_view::npos;
    }
    if (next[i] < best) best = next[i];
  }
  return best;
}

bool LineMatcher::nextHit(std::string_view text, size_t from, size_t* hitBegin,
                          size_t* hitEnd) const {
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece hit;
  if (!block_->Match(whole, from, text.size(), RE2::UNANCHORED, &hit, 1)) return false;
  *hitBegin = hit.data() - text.data();
  *hitEnd = *hitBegin + hit.size();
  return true;
}

}  // namespace toolkit::fs
