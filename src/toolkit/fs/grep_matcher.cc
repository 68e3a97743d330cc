#include "toolkit/fs/grep_matcher.h"

#include <cctype>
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

// The index of the "]" that closes the bracket expression opening at `open`, or npos.
size_t classEnd(std::string_view p, size_t open) {
  size_t j = open + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;  // a "]" first in the set is one of its characters
  while (j < p.size()) {
    if (p[j] == '\\') {
      j += 2;
    } else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
      const size_t close = p.find(":]", j + 2);
      if (close == std::string_view::npos) return close;
      j = close + 2;
    } else if (p[j] == ']') {
      return j;
    } else {
      ++j;
    }
  }
  return std::string_view::npos;
}

// The index of the ")" that closes the group opening at `open`, or npos.
size_t groupEnd(std::string_view p, size_t open) {
  int depth = 0;
  for (size_t j = open; j < p.size(); ++j) {
    if (p[j] == '\\') {
      ++j;
    } else if (p[j] == '[') {
      j = classEnd(p, j);
      if (j == std::string_view::npos) return j;
    } else if (p[j] == '(') {
      ++depth;
    } else if (p[j] == ')' && --depth == 0) {
      return j;
    }
  }
  return std::string_view::npos;
}

// Required literals shorter than this would pick out too many lines to be worth looking for.
constexpr size_t kMinRequiredLiteral = 3;

}  // namespace

namespace matcher_detail {

std::string requiredLiteral(std::string_view p) {
  for (char c : p) {
    if (static_cast<unsigned char>(c) >= 0x80) return {};
  }
  if (p.find('|') != std::string_view::npos || p.find("(?") != std::string_view::npos) return {};
  std::string best, run;
  const auto endRun = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  bool lastInRun = false;  // the item just read is the last character of `run`
  for (size_t i = 0; i < p.size();) {
    const char c = p[i];
    if (c == '*' || c == '?' || c == '+' || c == '{') {
      // A repetition of the item before it: a character that may be absent leaves the run, and
      // what follows a repeated character does not follow the run directly.
      if (lastInRun && c != '+') run.pop_back();
      endRun();
      lastInRun = false;
      if (c == '{') {
        i = p.find('}', i);
        if (i == std::string_view::npos) return {};
      }
      ++i;
      continue;
    }
    lastInRun = false;
    if (c == '\\') {
      if (i + 1 >= p.size()) return {};
      const char e = p[i + 1];
      if (std::isalnum(static_cast<unsigned char>(e))) {
        // \x{..}, \p{..}, \Q..\E and octal reach further than two characters.
        if (std::strchr("xpPQ", e) || std::isdigit(static_cast<unsigned char>(e))) return {};
        endRun();  // a class (\s), an anchor (\b) or a control character (\n)
      } else {
        run.push_back(e);  // an escaped punctuation character stands for itself
        lastInRun = true;
      }
      i += 2;
      continue;
    }
    if (c == '[' || c == '(') {
      i = c == '[' ? classEnd(p, i) : groupEnd(p, i);
      if (i == std::string_view::npos) return {};
      endRun();
      ++i;
      continue;
    }
    if (c == ')') return {};
    if (isMeta(c)) {
      endRun();  // ".", "^", "$", "]", "}" and the bytes no line holds
    } else {
      run.push_back(c);
      lastInRun = true;
    }
    ++i;
  }
  endRun();
  return best;
}

}  // namespace matcher_detail

base::Result<std::unique_ptr<LineMatcher>> LineMatcher::Compile(std::string_view pattern) {
  std::unique_ptr<LineMatcher> m(new LineMatcher());
  m->line_ =
      std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), matcherOptions());
  if (!m->line_->ok()) return base::Fail(base::Error(m->line_->error()));
  std::vector<std::string> literals = plainLiterals(pattern);
  if (!literals.empty() && literals.size() <= MultiLiteralFinder::kMaxNeedles) {
    m->anyLiteral_.emplace(literals);
  }
  for (auto& lit : literals) m->literals_.emplace_back(std::move(lit));
  if (m->literals_.empty()) {
    std::string required = matcher_detail::requiredLiteral(pattern);
    if (required.size() >= kMinRequiredLiteral) m->required_.emplace(std::move(required));
  }
  if (m->literals_.empty() && !m->required_ && !changesInMultiLine(pattern)) {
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
      next[i] = literals_[i].Find(text, from);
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
