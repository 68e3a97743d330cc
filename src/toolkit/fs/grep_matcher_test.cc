/*
 * Compares two ways of finding matching lines: ForEachMatch over a whole buffer, and MatchesLine
 * on lines cut out by hand. Both must give the same list for each pair of pattern and text, so a
 * search over many lines at once may not match across a line feed. Further tests pin the literal
 * taken from a pattern, early stopping and compile errors.
 */
#include "toolkit/fs/grep_matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace toolkit::fs {
namespace {

// The reference: every line cut out and tried on its own.
std::vector<std::string> lineByLine(const LineMatcher& m, std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) lf = text.size();
    size_t end = lf;
    // Only a carriage return right before a line feed is dropped: "foo\r\n" gives "foo", but
    // "a\rb" keeps its own.
    if (lf < text.size() && end > pos && text[end - 1] == '\r') --end;
    std::string_view line = text.substr(pos, end - pos);
    if (m.MatchesLine(line)) out.emplace_back(line);
    pos = lf + 1;
  }
  return out;
}

std::vector<std::string> fast(const LineMatcher& m, std::string_view text) {
  std::vector<std::string> out;
  m.ForEachMatch(text, [&](LineSpan s) {
    out.emplace_back(text.substr(s.begin, s.end - s.begin));
    return true;
  });
  return out;
}

// The text with the embedded NUL is recognised by its index, 14, so a new entry belongs after it,
// or the index in the test must move too.
const char* const kTexts[] = {
    "",
    "\n",
    "\n\n\n",
    "foo",
    "foo\n",
    "foo\r\n",
    "foo\r\nbar\r\n\r\nbaz",
    "alpha beta\ngamma\tdelta\n  indented word\nend",
    "TODO one\nnothing\nFIXME two\nXXX\n",
    "struct\nname\nstruct   spaced\nstruct\tx\n",
    "a\rb\nab\n\rab\n",
    "x\ny\nxx\nyx\n",
    "line with trailing space \nfinal",
    "\xff\xfe bytes \xc3\n\xe2\x82\xac euro\n",
    "nul\0inside\nafter\n",
    "alpa alpha\nbetgamma betagamma bettttgamma\nlog x Error\n.struct(\n",
};

// Many of these could run over a line's end. With "struct\nname\nstruct   spaced", struct\s+\w+
// may report only the last line, since "struct" alone does not match.
const char* const kPatterns[] = {
    "foo",
    "^foo$",
    "foo$",
    "^$",
    "^",
    "$",
    "x*",
    "\\Afoo",
    "foo\\z",
    "(?-m)^bar",
    "(?s)a.b",
    "a.b",
    "TODO|FIXME",
    "TODO|FIXME|XXX",
    "struct\\s+\\w+",
    "\\s+\\w+",
    "\\bword\\b",
    "\\Bnd",
    "[^a]",
    "\\s",
    "y$",
    "^x|y$",
    "(?i)alpha",
    "euro",
    "\xe2\x82\xac",
    "inside",
    "\\n",
    "a\\rb",
    "space $",
    "\\S+$",
    "b\\r?$",
    "(?m)^ab$",
    "(?U)a+",
    "(a|)",
    "()",
    "\\C",
    "a[^x]*",
    "(?s)a.*b",
    "\\n?a",
    "[\\n]",
    "a|\\n",
    "alph?a",
    "beta*gamma",
    "log.*Error",
    "\\.struct\\(",
    "\\w+ta\\b",
};

TEST(LineMatcher, SameLinesAsOneLineAtATime) {
  for (const char* pattern : kPatterns) {
    auto m = LineMatcher::Compile(pattern);
    ASSERT_TRUE(m) << pattern << ": " << m.error().message();
    for (const char* raw : kTexts) {
      // Texts with an embedded NUL carry their full length.
      std::string text = raw == kTexts[14] ? std::string(raw, sizeof("nul\0inside\nafter\n") - 1)
                                           : std::string(raw);
      EXPECT_EQ(fast(**m, text), lineByLine(**m, text))
          << "pattern " << pattern << " text " << testing::PrintToString(text);
    }
  }
}

// The longest run of characters that must occur wins, and the first one on a tie: "log.*Error"
// gives "Error", "abc{0}xy" gives "ab" rather than "xy". An empty result means that no literal is
// claimed.
TEST(LineMatcher, RequiredLiteral) {
  const std::pair<const char*, const char*> cases[] = {
      {"struct\\s+\\w+", "struct"},
      {"log.*Error", "Error"},
      {"alpha?x", "alph"},
      {"beta+", "beta"},
      {"bet*gamma", "gamma"},
      {"abc{0}xy", "ab"},
      {"\\.struct\\(", ".struct("},
      {"[struct]xy", "xy"},
      {"[]abc]de", "de"},
      {"[[:alpha:]]abc", "abc"},
      {"(struct)x", "x"},
      {"foo\\bbar", "foo"},
      {"TODO|FIXME", ""},
      {"a(b|c)def", ""},
      {"(?i)struct", ""},
      {"\\x{41}bcd", ""},
      {"\\Qa.b\\E", ""},
      {"caf\xc3\xa9", ""},
  };
  for (const auto& [pattern, want] : cases) {
    EXPECT_EQ(matcher_detail::requiredLiteral(pattern), want) << pattern;
  }
}

TEST(LineMatcher, StopsWhenTheVisitorSaysSo) {
  auto m = LineMatcher::Compile("a");
  ASSERT_TRUE(m);
  int seen = 0;
  // The visitor returns true for the first line (1 < 2) and false for the second, so the third is
  // not visited and ForEachMatch itself returns false.
  EXPECT_FALSE((*m)->ForEachMatch("a\na\na\n", [&](LineSpan) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
}

TEST(LineMatcher, CompileErrorsCarryTheParsersMessage) {
  const char* const bad[] = {"(", "a)", "[z-a]", "*", "\\", "a{2,1}", "\xff"};
  for (const char* p : bad) {
    auto m = LineMatcher::Compile(p);
    ASSERT_FALSE(m) << p;
    EXPECT_FALSE(m.error().message().empty()) << p;
  }
  EXPECT_EQ(LineMatcher::Compile("(").error().message(), "missing ): (");
}

}  // namespace
}  // namespace toolkit::fs
