#include "toolkit/fs/glob.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace toolkit::fs {
namespace {

// One code point decoded from UTF-8; an invalid byte reads as U+FFFD of width 1.
struct Rune {
  char32_t value;
  size_t width;
};

Rune decodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (i + len > s.size()) return {0xFFFD, 1};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, len};
}

// Reads one class character at `p` (a backslash escapes the next one). Fails on the end of the
// pattern and on an unescaped "-" or "]", which cannot start or end a range.
std::optional<Rune> classChar(std::string_view pat, size_t& p) {
  if (p >= pat.size() || pat[p] == '-' || pat[p] == ']') return std::nullopt;
  if (pat[p] == '\\') {
    ++p;
    if (p >= pat.size()) return std::nullopt;
  }
  Rune r = decodeRune(pat, p);
  p += r.width;
  return r;
}

// Parses the bracket expression whose "[" is just before `p`. Returns whether it is well formed
// and leaves `p` after its "]"; `matched` tells whether `c` is in the class.
bool parseClass(std::string_view pat, size_t& p, char32_t c, bool& matched) {
  bool negated = false;
  if (p < pat.size() && pat[p] == '^') {
    negated = true;
    ++p;
  }
  bool in = false;
  int ranges = 0;
  for (;;) {
    if (p < pat.size() && pat[p] == ']' && ranges > 0) {
      ++p;
      break;
    }
    auto lo = classChar(pat, p);
    if (!lo) return false;
    char32_t hi = lo->value;
    if (p < pat.size() && pat[p] == '-') {
      ++p;
      auto end = classChar(pat, p);
      if (!end) return false;
      hi = end->value;
    }
    if (lo->value <= c && c <= hi) in = true;
    ++ranges;
  }
  matched = in != negated;
  return true;
}

// Matches one pattern element (not "*") at pattern position `p` against the name at `n`.
// Advances both on a match. Returns nullopt when the element is malformed.
std::optional<bool> matchOne(std::string_view pat, size_t& p, std::string_view name, size_t& n) {
  const char pc = pat[p];
  if (pc == '[') {
    ++p;
    if (n >= name.size()) {
      bool ignored = false;
      if (!parseClass(pat, p, 0, ignored)) return std::nullopt;
      return false;
    }
    Rune r = decodeRune(name, n);
    bool in = false;
    if (!parseClass(pat, p, r.value, in)) return std::nullopt;
    if (in) n += r.width;
    return in;
  }
  if (pc == '?') {
    ++p;
    if (n >= name.size()) return false;
    n += decodeRune(name, n).width;
    return true;
  }
  if (pc == '\\') {
    ++p;
    if (p >= pat.size()) return std::nullopt;
  }
  // A literal character is compared byte for byte.
  const size_t w = decodeRune(pat, p).width;
  const bool same = name.substr(n, w) == pat.substr(p, w);
  p += w;
  if (same) n += w;
  return same;
}

}  // namespace

bool GlobValid(std::string_view pattern) {
  size_t p = 0;
  while (p < pattern.size()) {
    if (pattern[p] == '*') {
      ++p;
      continue;
    }
    std::string_view empty;
    size_t n = 0;
    if (!matchOne(pattern, p, empty, n)) return false;
  }
  return true;
}

bool GlobMatch(std::string_view pattern, std::string_view name) {
  if (!GlobValid(pattern)) return false;
  // Classic backtracking over the last "*": on a mismatch, let that star swallow one more
  // character and retry from just after it. Validity was checked above, so every element parses.
  size_t p = 0, n = 0;
  std::optional<size_t> starP;
  size_t starN = 0;
  while (n < name.size() || p < pattern.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = ++p;
      starN = n;
      continue;
    }
    if (p < pattern.size()) {
      size_t p2 = p, n2 = n;
      if (n < name.size() && *matchOne(pattern, p2, name, n2)) {
        p = p2;
        n = n2;
        continue;
      }
    }
    if (!starP || starN >= name.size()) return false;
    starN += decodeRune(name, starN).width;
    p = *starP;
    n = starN;
  }
  return true;
}

}  // namespace toolkit::fs
